# SPDX-License-Identifier: MIT
"""Exceptions raised for failures the library reports."""

from __future__ import annotations

from typing import List, Optional, Tuple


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
