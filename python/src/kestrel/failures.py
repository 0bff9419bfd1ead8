# SPDX-License-Identifier: MIT
"""The exception for a call that just failed, read from the library's record.

Apart from errors.py because it calls the library, whose loader raises
LibraryNotFound from there.
"""

from __future__ import annotations

from typing import Optional

from . import _library
from .constants import ErrorCode
from .errors import KestrelError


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
