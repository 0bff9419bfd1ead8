# SPDX-License-Identifier: MIT
"""A programmer's or an image's properties of one category, as a mutable mapping."""

from __future__ import annotations

from typing import Iterator, List, MutableMapping

from . import _library
from .failures import failure, library_error_code

DEFAULT_CATEGORY = "general"


class Properties(MutableMapping[str, str]):
    """The properties of one category of a resource (0: the programmer, n: image n).

    ``props["owner"]`` reads a value, ``props["owner"] = "line 4"`` sets it,
    iterating lists the names the programmer reports. The programmer compares
    names and categories without regard to case and trims the spaces around
    values. Properties cannot be deleted.
    """

    def __init__(self, handle: int, resource: int = 0, category: str = DEFAULT_CATEGORY) -> None:
        self._handle = handle
        self.resource = resource
        self.category = category

    def __getitem__(self, name: str) -> str:
        lib = _library.library()
        raw = lib.getPropertyValue(self._handle, self.resource, _library.encoded(self.category), _library.encoded(name))
        value = _library.text(raw)
        # An empty text is either an empty value or a failure; only the library can say which.
        if not value:
            if library_error_code(self._handle) is not None:
                raise failure(f"read property {self.category}/{name}", self._handle)
            if name.strip().lower() not in (known.lower() for known in self.names()):
                raise KeyError(name)
        return value

    def __setitem__(self, name: str, value: str) -> None:
        lib = _library.library()
        category, encoded_name = _library.encoded(self.category), _library.encoded(name)
        if not lib.setPropertyValue(self._handle, self.resource, category, encoded_name, _library.encoded(str(value))):
            raise failure(f"set property {self.category}/{name}", self._handle)

    def __delitem__(self, name: str) -> None:
        raise TypeError("programmer properties cannot be deleted")

    def __iter__(self) -> Iterator[str]:
        return iter(self.names())

    def __len__(self) -> int:
        return len(self.names())

    def names(self) -> List[str]:
        """The property names of the category, as the programmer lists them."""
        raw = _library.library().getPropertyList(self._handle, self.resource, _library.encoded(self.category))
        if raw is None:
            raise failure(f"list properties of {self.category}", self._handle)
        listed = _library.text(raw)
        if not listed and library_error_code(self._handle) is not None:
            raise failure(f"list properties of {self.category}", self._handle)
        return [name for name in listed.split(",") if name]

    def __repr__(self) -> str:
        return f"Properties(resource={self.resource}, category={self.category!r})"

