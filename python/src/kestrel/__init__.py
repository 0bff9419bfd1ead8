# SPDX-License-Identifier: MIT
"""Python access to Kestrel device programmers through libKestrelControlSDK.

    import kestrel

    for found in kestrel.discover():
        print(found.index, found.ip_address, found.name, found.port)
    with kestrel.Programmer("Line1") as programmer:
        number = programmer.add_image("motor.img")
        print(programmer.run(number).passed)
        with kestrel.RunLog("runs.sqlite") as log:           # or a postgresql:// URL
            programmer.run(number, log=log, serial_pool="boards")

The C library is loaded on first use from the path in the environment
variable KESTREL_LIBRARY when it is set (and from there only); otherwise from
the installed libKestrelControlSDK.so.8 on the system library search path,
then, when the package is run from a source checkout (python/src),
build/lib/libKestrelControlSDK.so of that checkout. When none loads,
LibraryNotFound (a KestrelError) lists every place tried.

Thread safety: the C library serialises every call with one lock of its own;
this package adds none.
"""

from __future__ import annotations

from . import _library
from ._library import library_path
from .constants import ErrorCode, ExecutionStatus, Feature, InformationType, MediaType, PortType, feature_argument
from .discovery import Discovered, discover
from .errors import KestrelError, KestrelTimeout, LibraryNotFound
from .programmer import Programmer, ProgrammerInfo, RunResult, Screen
from .properties import Properties
from .runlog import PoolExhausted, RunLog, RunLogError

__version__ = "8.20.0"


def library_version() -> str:
    """The loaded C library's version text, for example "8.20.00.00"."""
    return _library.text(_library.library().version())


def disconnect_all() -> None:
    """Closes every connection the library holds in this process."""
    _library.library().disconnectFromAllKestrels()


__all__ = [
    "Discovered",
    "ErrorCode",
    "ExecutionStatus",
    "Feature",
    "InformationType",
    "KestrelError",
    "KestrelTimeout",
    "LibraryNotFound",
    "MediaType",
    "PoolExhausted",
    "PortType",
    "Programmer",
    "ProgrammerInfo",
    "Properties",
    "RunLog",
    "RunLogError",
    "RunResult",
    "Screen",
    "disconnect_all",
    "discover",
    "feature_argument",
    "library_path",
    "library_version",
]
