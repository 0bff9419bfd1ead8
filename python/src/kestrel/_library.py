# SPDX-License-Identifier: MIT
"""Finding and loading libKestrelControlSDK, with typed prototypes of its exports."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint16, c_uint32, c_void_p
from pathlib import Path
from typing import List, Optional, Tuple

from .errors import LibraryNotFound

ENVIRONMENT_VARIABLE = "KESTREL_LIBRARY"
# Only the soname of the major version this package wraps: an unversioned
# libKestrelControlSDK.so may belong to another major version (and only comes
# with the development package anyway).
INSTALLED_NAME = "libKestrelControlSDK.so.8"


def _build_tree_library() -> Optional[Path]:
    """The library of the build beside the source checkout the package is run from, else None."""
    package = Path(__file__).resolve().parent
    root = package.parents[2]
    # An installed copy (site-packages, dist-packages) has no checkout around it.
    if package.parent.name != "src" or package.parents[1].name != "python":
        return None
    if not (root / "include" / "KestrelControlSDK.h").is_file():
        return None
    return root / "build" / "lib" / "libKestrelControlSDK.so"


BUILD_TREE_LIBRARY = _build_tree_library()

_u8_buffer = POINTER(c_uint8)

# name: (restype, argtypes), in the order of the C header.
PROTOTYPES = {
    "version": (c_char_p, []),
    "enumerateAllPorts": (None, []),
    "enumerate_all_ports": (None, []),
    "queryNumberOfAutodetectedKestrels": (c_int32, []),
    "queryInformationOfAutodetectedKestrel": (c_char_p, [c_int32, c_int32]),
    "connectToKestrel": (c_int32, [c_char_p]),
    "connectToMultipleKestrels": (c_uint8, [c_char_p, POINTER(POINTER(c_int32)), POINTER(c_int32)]),
    "connect_to_kestrelarcion": (c_int32, [c_int32, c_int32, c_char_p]),
    "connect_to_kestrelarcion_by_ip": (c_int32, [c_char_p]),
    "disconnect_from_kestrelarcion": (c_uint8, [c_int32]),
    "disconnectFromAllKestrels": (None, []),
    "close_all_ports": (None, []),
    "setComPort": (c_uint8, [c_int32]),
    "set_COM_port": (c_uint8, [c_int32]),
    "setLocalMachineIpNumber": (None, [c_char_p]),
    "set_local_machine_ip_number": (None, [c_char_p]),
    "countKestrelImages": (c_int32, [c_int32]),
    "count_kestrelarcion_images": (c_uint8, [c_int32]),
    "getImageDescription": (c_char_p, [c_int32, c_int32]),
    "get_image_description": (c_char_p, [c_int32, c_uint8]),
    "addKestrelImage": (c_int32, [c_int32, c_int32, c_uint8, c_char_p]),
    "add_image_to_kestrel": (c_int32, [c_int32, c_char_p]),
    "update_image_with_file": (c_uint8, [c_int32, c_char_p]),
    "eraseKestrelImage": (c_uint8, [c_int32, c_int32]),
    "erase_all_kestrel_images": (c_uint8, [c_int32]),
    "formatKestrelMemorySpace": (c_uint8, [c_int32, c_int32]),
    "compareImageInKestrelWithFile": (c_uint8, [c_int32, c_char_p, c_int32]),
    "compare_image_with_file": (c_uint8, [c_int32, c_char_p, c_uint8]),
    "set_kestrelarcion_media_type": (None, [c_uint8]),
    "startImageExecution": (c_uint8, [c_int32, c_int32]),
    "START_execute_all_commands": (c_uint8, [c_int32, c_int32]),
    "checkKestrelExecutionStatus": (c_int32, [c_int32]),
    "check_STARTED_kestrelarcion_status": (c_int32, [c_int32]),
    "getNumberOfErrors": (c_int32, [c_int32]),
    "getErrorCode": (c_int32, [c_int32, c_int32]),
    "get_last_error_code": (c_uint16, [c_int32]),
    "getLastErrorAddr": (c_uint32, [c_int32]),
    "get_last_error_addr": (c_uint32, [c_int32]),
    "startDynamicDataProgram": (c_uint8, [c_int32, c_uint32, c_uint16, _u8_buffer]),
    "START_dynamic_program_bytes": (c_uint8, [c_int32, c_uint32, c_uint16, _u8_buffer]),
    "dynamicReadBytes": (c_uint8, [c_int32, c_uint32, c_uint16, _u8_buffer]),
    "dynamic_read_bytes": (c_uint8, [c_int32, c_uint32, c_uint16, _u8_buffer]),
    "resetKestrel": (c_uint8, [c_int32, c_int32]),
    "reset_kestrelarcion": (c_uint8, [c_int32, c_int32]),
    "getFirmwareVersion": (c_char_p, [c_int32]),
    "get_firmware_version": (c_char_p, [c_int32]),
    "getDescriptionOfErrorCode": (c_char_p, [c_int32, c_int32]),
    "getPropertyValue": (c_char_p, [c_int32, c_int32, c_char_p, c_char_p]),
    "setPropertyValue": (c_uint8, [c_int32, c_int32, c_char_p, c_char_p, c_char_p]),
    "getPropertyList": (c_char_p, [c_int32, c_int32, c_char_p]),
    "kestrelSpecialFeatures": (c_uint8, [c_int32, c_uint8, c_uint32, c_int32, c_int32, c_void_p, c_void_p]),
    "arc_set_active_security_code": (c_uint8, [c_int32, c_char_p]),
    "toggle_power_no_background_entrance": (c_uint8, [c_int32]),
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: KESTREL_LIBRARY alone, else the soname, then the build tree."""
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        # A library named explicitly is the only one wanted: loading another would hide the mistake.
        return [explicit]
    names = [INSTALLED_NAME]
    if BUILD_TREE_LIBRARY is not None:
        names.append(str(BUILD_TREE_LIBRARY))
    return names


def _place(candidate: str) -> str:
    """How a candidate is named in the error: where it came from, not only the bare name."""
    if os.environ.get(ENVIRONMENT_VARIABLE):
        return f"{ENVIRONMENT_VARIABLE}={candidate}"
    if candidate == INSTALLED_NAME:
        return f"{candidate} on the system library search path"
    return f"{candidate} (the build of this source checkout)"


def _typed(handle: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(handle, name)
        function.restype = restype
        function.argtypes = argtypes
    return handle


def load() -> Tuple[ctypes.CDLL, str]:
    """Loads the first library that opens and has every export; returns it and where it came from."""
    tried = []
    for candidate in candidates():
        try:
            return _typed(ctypes.CDLL(candidate)), candidate
        except (OSError, AttributeError) as error:
            tried.append((_place(candidate), str(error)))
    raise LibraryNotFound(tried)


_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use so that importing the package never fails."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = load()
        return _loaded[0]


def is_loaded() -> bool:
    """Whether the library has been loaded in this process."""
    return _loaded is not None


def library_path() -> str:
    """Where the loaded library was found (a path or a bare name the system resolved)."""
    library()
    assert _loaded is not None
    return _loaded[1]


def text(raw: Optional[bytes]) -> str:
    """A text the library returned; it owns the memory, so ctypes' copy is all we keep."""
    return raw.decode("utf-8", errors="replace") if raw else ""


def encoded(value: str) -> bytes:
    """A text argument for the library."""
    return value.encode("utf-8")


def encoded_path(path: "os.PathLike[str] | str") -> bytes:
    """A file name argument, in the file system's own encoding."""
    return os.fsencode(os.fspath(path))
