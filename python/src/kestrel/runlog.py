# SPDX-License-Identifier: MIT
"""The run log: one row per run, and the serial-number pools runs draw from.

The log itself lives in libkestrel_runlog (an SQLite file, or a PostgreSQL
database several stations share), the same component kestrelctl records
through, so the rows and pools are the same whichever tool wrote them.
"""

from __future__ import annotations

import ctypes
import json
import os
import threading
from ctypes import POINTER, c_char_p, c_int, c_int64, c_size_t, c_void_p
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from . import _library
from .errors import KestrelError

ENVIRONMENT_VARIABLE = "KESTREL_RUNLOG_LIBRARY"
LIBRARY_NAME = "libkestrel_runlog.so"
_ERROR_SIZE = 1024
_EXHAUSTED = 2
_NOT_FOUND = 3

Time = Union[datetime, int, float]


class RunLogError(KestrelError):
    """The run log could not be opened, read or written (nothing was half-written)."""

    def __init__(self, operation: str, text: str) -> None:
        super().__init__(operation, None, text)


class PoolExhausted(RunLogError):
    """A serial pool has handed out its last number."""


def _candidates() -> List[str]:
    """KESTREL_RUNLOG_LIBRARY alone; else beside the loaded SDK library, the system's, the build tree's."""
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    names = []
    try:
        sdk = Path(_library.library_path())
    except KestrelError:  # a log can be read where no SDK library loads
        sdk = Path()
    if sdk.is_absolute():
        names.append(str(sdk.parent / LIBRARY_NAME))
    names.append(LIBRARY_NAME)
    if _library.BUILD_TREE_LIBRARY is not None:
        names.append(str(_library.BUILD_TREE_LIBRARY.parent / LIBRARY_NAME))
    return names


_error_buffer = POINTER(ctypes.c_char)
_PROTOTYPES = {
    "kestrel_runlog_open": (c_void_p, [c_char_p, c_char_p, _error_buffer, c_size_t]),
    "kestrel_runlog_close": (None, [c_void_p]),
    "kestrel_runlog_begin_run": (c_int, [c_void_p, c_char_p, POINTER(c_int64), _error_buffer, c_size_t]),
    "kestrel_runlog_allocate_serial": (c_int, [c_void_p, c_int64, c_char_p, POINTER(c_void_p), _error_buffer, c_size_t]),
    "kestrel_runlog_mark_serial_written": (c_int, [c_void_p, c_int64, _error_buffer, c_size_t]),
    "kestrel_runlog_finish_run": (c_int, [c_void_p, c_int64, c_char_p, _error_buffer, c_size_t]),
    "kestrel_runlog_runs": (c_int, [c_void_p, c_char_p, POINTER(c_void_p), _error_buffer, c_size_t]),
    "kestrel_runlog_create_pool": (c_int, [c_void_p, c_char_p, _error_buffer, c_size_t]),
    "kestrel_runlog_pools": (c_int, [c_void_p, POINTER(c_void_p), _error_buffer, c_size_t]),
    "kestrel_runlog_free": (None, [c_void_p]),
    "kestrel_runlog_default_location": (c_char_p, []),
}

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def runlog_library() -> ctypes.CDLL:
    """libkestrel_runlog, loaded on first use; RunLogError lists every place tried."""
    global _loaded
    with _lock:
        if _loaded is None:
            tried = []
            for candidate in _candidates():
                try:
                    handle = ctypes.CDLL(candidate)
                    for name, (restype, argtypes) in _PROTOTYPES.items():
                        function = getattr(handle, name)
                        function.restype = restype
                        function.argtypes = argtypes
                    _loaded = handle
                    break
                except (OSError, AttributeError) as error:
                    tried.append(f"  {candidate}: {error}")
            else:
                raise RunLogError("load libkestrel_runlog", "tried:\n" + "\n".join(tried) +
                                  f"\nset {ENVIRONMENT_VARIABLE} to the library's full path")
        return _loaded


def default_location() -> str:
    """Where a log is kept when none is named: $XDG_DATA_HOME/kestrel/runs.sqlite or ~/.local/share/..."""
    return _library.text(runlog_library().kestrel_runlog_default_location())


def _ms(value: Time) -> int:
    """Milliseconds since 1970 UTC: a datetime (naive ones are taken as UTC) or a number of milliseconds."""
    if isinstance(value, datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=timezone.utc)
        return int(round(value.timestamp() * 1000))
    return int(value)


def _mac(value: Union[int, str]) -> int:
    if isinstance(value, int):
        return value
    digits = value.replace(":", "").replace("-", "")
    if len(digits) != 12:
        raise ValueError(f"{value!r} is not a MAC address such as 02:00:00:00:00:00")
    return int(digits, 16)


class RunLog:
    """A run log, opened at ``location`` (an SQLite file path or a ``postgresql://`` URL).

    ``location`` defaults to the environment variable KESTREL_LOG, else
    :func:`default_location`. ``station`` names this writer in the rows it
    writes (default: the host name). Opening marks the rows of writers that
    are gone INTERRUPTED. Use it as a context manager or call :meth:`close`.
    """

    def __init__(self, location: Optional[Union[str, "os.PathLike[str]"]] = None,
                 station: Optional[str] = None) -> None:
        if location is None:
            location = os.environ.get("KESTREL_LOG") or default_location()
        self.location = os.fspath(location)
        self._lib = runlog_library()
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        handle = self._lib.kestrel_runlog_open(_library.encoded(self.location), _library.encoded(station or ""),
                                               error, _ERROR_SIZE)
        if not handle:
            raise RunLogError(f"open the run log {self.location}", error.value.decode("utf-8", "replace"))
        self._handle: Optional[int] = handle

    def close(self) -> None:
        """Closes the log; closing a closed log does nothing."""
        if self._handle:
            handle, self._handle = self._handle, None
            self._lib.kestrel_runlog_close(handle)

    def __enter__(self) -> "RunLog":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001  (interpreter shutdown may have unloaded the library first)
            pass

    def __repr__(self) -> str:
        return f"RunLog({self.location!r}{'' if self._handle else ', closed'})"

    # -- calls --------------------------------------------------------------

    def _open_handle(self, operation: str) -> int:
        if not self._handle:
            raise RunLogError(operation, "the run log is closed")
        return self._handle

    def _call(self, operation: str, name: str, *arguments: Any) -> None:
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        status = getattr(self._lib, name)(self._open_handle(operation), *arguments, error, _ERROR_SIZE)
        if status == 0:
            return
        text = error.value.decode("utf-8", "replace")
        raise (PoolExhausted if status == _EXHAUSTED else RunLogError)(operation, text)

    def _returned_json(self, operation: str, name: str, *arguments: Any) -> Any:
        out = c_void_p()
        self._call(operation, name, *arguments, ctypes.byref(out))
        try:
            return json.loads(ctypes.string_at(out.value).decode("utf-8")) if out.value else None
        finally:
            self._lib.kestrel_runlog_free(out)

    # -- runs ---------------------------------------------------------------

    def runs(self, since: Optional[Time] = None, until: Optional[Time] = None, port: Optional[str] = None,
             result: Optional[str] = None, serial: Optional[str] = None, image: Optional[str] = None,
             station: Optional[str] = None, limit: int = 0, offset: int = 0,
             newest_first: bool = False) -> List[Dict[str, Any]]:
        """The recorded runs that match every filter given, as dicts (the row's columns; see the README).

        ``since``/``until``: started at or after / before (a datetime, naive ones UTC, or
        milliseconds since 1970 UTC); ``port`` matches the port, name or address;
        ``image`` the description or file name; ``result`` a text such as "PASS".
        """
        wanted: Dict[str, Any] = {"limit": limit, "offset": offset, "newest_first": newest_first}
        for key, value in (("since", since), ("until", until)):
            if value is not None:
                wanted[key] = _ms(value)
        for key, text in (("port", port), ("result", result), ("serial", serial), ("image", image),
                          ("station", station)):
            if text is not None:
                wanted[key] = text
        return self._returned_json("read the runs", "kestrel_runlog_runs", _library.encoded(json.dumps(wanted))) or []

    def begin_run(self, start: Dict[str, Any]) -> int:
        """Writes a run's STARTED row (programmer, image, image_number, job) and commits it; its id."""
        run_id = c_int64()
        self._call("record the run's start", "kestrel_runlog_begin_run", _library.encoded(json.dumps(start)),
                   ctypes.byref(run_id))
        return run_id.value

    def allocate_serial(self, run_id: int, pool: str) -> Dict[str, Any]:
        """The pool's next number, recorded on the run's row: pool, value, text, bytes (hex), target_address."""
        return self._returned_json(f"allocate a number of serial pool {pool}", "kestrel_runlog_allocate_serial",
                                   run_id, _library.encoded(pool))

    def mark_serial_written(self, run_id: int) -> None:
        """Records that the run's number reached the board."""
        self._call("record the serial number as written", "kestrel_runlog_mark_serial_written", run_id)

    def finish_run(self, run_id: int, end: Dict[str, Any]) -> None:
        """Completes the row: result, errors [{code, text}], last_error_code, last_error_address, metrics_json."""
        self._call("record the run's result", "kestrel_runlog_finish_run", run_id,
                   _library.encoded(json.dumps(end)))

    # -- pools --------------------------------------------------------------

    def create_pool(self, name: str, first: int, last: int, *, address: int, format: str = "decimal",
                    step: int = 1, prefix: str = "", width: int = 0,
                    mac_base: Union[int, str] = 0) -> Dict[str, Any]:
        """Creates a serial pool; returns its state as :meth:`pool` does.

        ``format``: "decimal" or "hex" (text with ``prefix``, zero-padded to ``width``
        digits), "u32le", "u32be", "u64le", "u64be", or "mac48" (``mac_base`` plus the
        number, as six bytes). ``address`` is where in target memory the number goes.
        """
        definition = {"name": name, "first": first, "last": last, "step": step, "encoding": format,
                      "prefix": prefix, "width": width, "mac_base": _mac(mac_base), "target_address": address}
        self._call(f"create serial pool {name}", "kestrel_runlog_create_pool",
                   _library.encoded(json.dumps(definition)))
        created = self.pool(name)
        assert created is not None
        return created

    def pools(self) -> List[Dict[str, Any]]:
        """Every pool: its definition, how many numbers were handed out, the next one."""
        return self._returned_json("read the serial pools", "kestrel_runlog_pools") or []

    def pool(self, name: str) -> Optional[Dict[str, Any]]:
        """The pool called ``name``, or None."""
        return next((state for state in self.pools() if state["definition"]["name"] == name), None)


def opened(log: Union["RunLog", str, "os.PathLike[str]"]) -> Tuple["RunLog", bool]:
    """A RunLog for what Programmer.run was given, and whether it was opened here (and is to be closed)."""
    if isinstance(log, RunLog):
        return log, False
    return RunLog(log), True
