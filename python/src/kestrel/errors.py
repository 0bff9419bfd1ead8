# SPDX-License-Identifier: MIT
"""Exceptions raised for failures the library reports."""

from __future__ import annotations

from typing import List, Optional, Tuple

from . import _library
from .constants import ErrorCode


class KestrelError(Exception):
    """An operation failed.

    Attributes:
        code: the error code (negative: the library's own, see :class:`ErrorCode`;
            positive: the programmer's), or ``None`` when the failure is not one
            the library reported (a time-out of this package).
        text: the library's description of the code ("" when it has none).
        operation: what was being done, for example ``"connect to Line1"``.
    """

    def __init__(self, operation: str, code: Optional[int], text: str) -> None:
        self.operation = operation
        self.code = code
        self.text = text
        shown = "" if code is None else f" ({code})"
        super().__init__(f"{operation} failed{shown}: {text}" if text else f"{operation} failed{shown}")


class KestrelTimeout(KestrelError):
    """A started image did not finish within the time given to :meth:`Programmer.run`."""

    def __init__(self, operation: str, seconds: float) -> None:
        self.seconds = seconds
        super().__init__(operation, None, f"not finished after {seconds:g} s")


class LibraryNotFound(KestrelError):
    """No libKestrelControlSDK could be loaded.

    Attributes:
        tried: each place looked at, with why it did not load, as (place, reason).
    """

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        self.tried = tried
        lines = [f"  {place}: {reason}" for place, reason in tried]
        hint = ("install the package kestrelcontrolsdk8 (or run ldconfig after installing the SDK with "
                "cmake --install), or set KESTREL_LIBRARY to the library's full path")
        super().__init__("load libKestrelControlSDK", None, "tried:\n" + "\n".join(lines) + "\n" + hint)


def library_error_code(handle: int) -> Optional[int]:
    """The library's own error code of the last call on handle, or None when it reported none.

    The first error of a handle is the library's code when it has one; otherwise
    reading it asks the programmer for its error queue, which gives a programmer
    code (> 0) or ERROR_INFORMATION for an empty queue: neither is a failure of
    the call before.
    """
    code = _library.library().getErrorCode(handle, 1)
    if code < 0 and code != ErrorCode.ERROR_INFORMATION:
        return code
    return None


def failure(operation: str, handle: int = 0) -> KestrelError:
    """The exception for a call on handle that just failed.

    The code comes from the handle; calls that never reached a connection
    (connecting, an unusable handle) leave theirs on the library's record, handle 0.
    """
    lib = _library.library()
    source = handle
    code = lib.getErrorCode(handle, 1) if handle else 0
    if code == 0:
        source = 0
        code = lib.getErrorCode(0, 1)
    return KestrelError(operation, code, _library.text(lib.getDescriptionOfErrorCode(source, code)))
