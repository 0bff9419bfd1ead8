# SPDX-License-Identifier: MIT
"""One connection to a programmer: identity, images, runs, errors, properties, dynamic data,
its screen and the metrics of its last run."""

from __future__ import annotations

import ctypes
import os
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple, Union

from . import _library
from .constants import ErrorCode, ExecutionStatus, Feature, InformationType, MediaType, feature_argument
from .errors import KestrelError, KestrelTimeout
from .failures import failure, library_error_code
from .properties import DEFAULT_CATEGORY, Properties
from .runlog import RunLog, opened

PathLike = Union[str, "os.PathLike[str]"]

# Each status poll is one exchange with the programmer; a short pause between
# them leaves the link (and the programmer) to the run instead of flooding it
# with requests, while adding little to how late the end is noticed.
POLL_PAUSE_SECONDS = 0.02

_UINT16_MAX = 0xFFFF
_UINT32_MAX = 0xFFFFFFFF
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


@dataclass
class RunResult:
    """The outcome of :meth:`Programmer.run`.

    Attributes:
        finished: the programmer reported the run finished (always True after a
            waited run; a run started with ``wait=False`` reports False).
        errors: the programmer's errors after the run, as (code, text).
        last_error_code: the programmer's last error code (0xEEEE when unreadable).
        last_error_address: the address of that error (0xEEEEEEEE when unreadable).
        elapsed: seconds from the start to the moment the finish was seen.
        run_id: the run's row in the run log, when it was recorded in one.
        serial: the serial number written before the run, when one was.
    """

    finished: bool
    errors: List[Tuple[int, str]] = field(default_factory=list)
    last_error_code: int = 0
    last_error_address: int = 0
    elapsed: float = 0.0
    run_id: Optional[int] = None
    serial: Optional[str] = None

    @property
    def passed(self) -> bool:
        """Finished without errors; finishing alone says nothing about passing."""
        return self.finished and not self.errors


@dataclass(frozen=True)
class ProgrammerInfo:
    """What a programmer tells about itself (:attr:`Programmer.info`).

    Attributes:
        device_information: the connection's device information text ("" when it has none).
        firmware_version: the programmer's firmware version text.
        images: the number of stored images on both media.
        internal_images: of those, the number in internal memory.
        card_images: of those, the number on the external card.
    """

    device_information: str
    firmware_version: str
    images: int
    internal_images: int
    card_images: int


class Screen(bytes):
    """A snapshot of the programmer's screen: the bytes of a 24-bit BMP file."""

    def save(self, path: PathLike) -> None:
        """Writes the bitmap to a file (replacing it)."""
        with open(path, "wb") as file:
            file.write(self)


class Programmer:
    """A connection to one programmer.

    ``port`` is what the library connects by: an IP address, a device name, a
    port name from :func:`discover` (ETHERNET1, USB1, ...) or COMn. Use it as a
    context manager (connects on enter, disconnects on exit) or call
    :meth:`connect` and :meth:`close` yourself. Every failure raises
    :class:`KestrelError` with the library's code and text.

    The C library serialises all calls with one lock, so a Programmer may be
    used from several threads; this package adds no locking of its own.
    """

    def __init__(self, port: str) -> None:
        self.port = port
        self._handle = 0

    # -- connection ---------------------------------------------------------

    def connect(self) -> "Programmer":
        """Connects (nothing happens when already connected); returns self."""
        if not self._handle:
            handle = _library.library().connectToKestrel(_library.encoded(self.port))
            if handle == 0:
                raise failure(f"connect to {self.port}")
            self._handle = handle
        return self

    def close(self) -> None:
        """Disconnects; closing a closed Programmer does nothing."""
        if self._handle:
            handle, self._handle = self._handle, 0
            _library.library().disconnect_from_kestrelarcion(handle)

    def __enter__(self) -> "Programmer":
        return self.connect()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """Whether this object holds an open connection."""
        return self._handle != 0

    @property
    def handle(self) -> int:
        """The library's handle (1..100) of the open connection."""
        if not self._handle:
            lib = _library.library()
            text = _library.text(lib.getDescriptionOfErrorCode(0, ErrorCode.NO_CONNECTION))
            raise KestrelError(f"use of {self.port} before connecting", ErrorCode.NO_CONNECTION, text)
        return self._handle

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle else "not connected"
        return f"Programmer({self.port!r}, {state})"

    # -- identity -----------------------------------------------------------

    @property
    def firmware_version(self) -> str:
        """The programmer's firmware version text."""
        version = _library.text(_library.library().getFirmwareVersion(self.handle))
        if not version:
            raise failure("read the firmware version", self._handle)
        return version

    @property
    def info(self) -> ProgrammerInfo:
        """Device information, firmware version and image counts, as ``kestrelctl info`` shows them."""
        firmware = self.firmware_version
        lib = _library.library()
        text = ctypes.c_char_p()
        feature = feature_argument(Feature.DEVICE_INFORMATION)
        # Not every connection has device information: an empty text, not a failure.
        has_text = lib.kestrelSpecialFeatures(feature, 0, self._handle, 0, 0, ctypes.byref(text), None)
        return ProgrammerInfo(
            device_information=_library.text(text.value) if has_text else "",
            firmware_version=firmware,
            images=self._counted(lib.countKestrelImages(self._handle), "count the images"),
            internal_images=self._images_on(MediaType.INTERNAL),
            card_images=self._images_on(MediaType.EXTERNAL_CARD),
        )

    def _images_on(self, media: MediaType) -> int:
        # The older count reads the media selected process-wide; the library's
        # lock covers each call, not the pair, so threads that select other
        # media at the same moment can see each other's choice.
        lib = _library.library()
        lib.set_kestrelarcion_media_type(media)
        return self._counted(lib.count_kestrelarcion_images(self._handle), f"count the {media.name.lower()} images")

    def _counted(self, count: int, operation: str) -> int:
        if count == 0 and library_error_code(self._handle) is not None:
            raise failure(operation, self._handle)
        return count

    def reset(self, delay_ms: int = 0) -> None:
        """Resets the programmer and waits until it answers again (at least 5.5 s)."""
        if not _library.library().resetKestrel(self.handle, delay_ms):
            raise failure("reset", self._handle)

    # -- images -------------------------------------------------------------

    @property
    def images(self) -> List[str]:
        """Descriptions of the stored images.

        Element k describes image number k + 1: images are numbered from 1
        across both media, internal memory first, then the external card.
        """
        lib = _library.library()
        count = self._counted(lib.countKestrelImages(self.handle), "count the images")
        return [self.image_description(number) for number in range(1, count + 1)]

    def image_description(self, image: int) -> str:
        """Description of image number ``image`` (from 1, internal images first)."""
        description = _library.text(_library.library().getImageDescription(self.handle, image))
        if not description:
            raise failure(f"read the description of image {image}", self._handle)
        return description

    def add_image(self, path: PathLike, external: bool = False, replace: bool = False) -> int:
        """Stores an image file; returns its number (from 1 across both media).

        ``external`` stores it on the card instead of internal memory. A stored
        image of the same description makes the add fail with
        :attr:`ErrorCode.DUPLICATE`, unless ``replace`` is true: then it is
        replaced (as ``kestrelctl add --replace`` does).
        """
        media = MediaType.EXTERNAL_CARD if external else MediaType.INTERNAL
        number = _library.library().addKestrelImage(self.handle, media, replace, _library.encoded_path(path))
        if number <= 0:
            raise failure(f"add image {os.fspath(path)}", self._handle)
        return number

    def compare(self, path: PathLike, image: int) -> bool:
        """Whether stored image ``image`` holds the same data as the file.

        Raises KestrelError when the comparison could not be made (a missing
        file, an image number out of range, a lost connection).
        """
        if _library.library().compareImageInKestrelWithFile(self.handle, _library.encoded_path(path), image):
            return True
        if library_error_code(self._handle) is not None:
            raise failure(f"compare image {image} with {os.fspath(path)}", self._handle)
        return False

    def erase(self, image: int) -> None:
        """Erases image number ``image``; the images after it move up by one."""
        if not _library.library().eraseKestrelImage(self.handle, image):
            raise failure(f"erase image {image}", self._handle)

    def format(self, external: bool = False) -> None:
        """Erases every image of internal memory, or of the card when ``external``."""
        media = MediaType.EXTERNAL_CARD if external else MediaType.INTERNAL
        if not _library.library().formatKestrelMemorySpace(self.handle, media):
            raise failure(f"format {media.name.lower()} memory", self._handle)

    # -- execution ----------------------------------------------------------

    def start(self, image: int) -> None:
        """Starts programming the target from image number ``image`` without waiting."""
        if not _library.library().startImageExecution(self.handle, image):
            raise failure(f"start image {image}", self._handle)

    def is_finished(self) -> bool:
        """Whether the started image has finished (False while running or when unreadable)."""
        return _library.library().checkKestrelExecutionStatus(self.handle) == ExecutionStatus.FINISHED

    def run(
        self,
        image: int,
        wait: bool = True,
        timeout: float = 60.0,
        on_progress: Optional[Callable[[float], None]] = None,
        log: Optional[Union["RunLog", PathLike]] = None,
        serial_pool: Optional[str] = None,
        job: Optional[str] = None,
    ) -> RunResult:
        """Starts image ``image`` and, with ``wait``, polls until it has finished.

        ``on_progress`` is called after every poll that found it still running,
        with the seconds since the start. Raises :class:`KestrelTimeout` when it
        has not finished after ``timeout`` seconds. The result's ``finished``
        means only that the run ended: ``passed`` tells whether it had no errors.

        With ``log`` (a :class:`RunLog`, or a location to open one at) the run is
        recorded as kestrelctl records it, and always waited for: its row is
        written before the programmer is told to start (a log that cannot be
        written raises :class:`RunLogError` and nothing starts), and completed
        with PASS, FAIL, TIMEOUT, LOST or ERROR. ``serial_pool`` names a pool
        whose next number is written to the target and read back before the
        start; a number that does not read back raises KestrelError, an
        exhausted pool :class:`PoolExhausted`, and no number is ever reused.
        ``job`` is free text for the row.
        """
        if log is None:
            if serial_pool is not None or job is not None:
                raise ValueError("serial_pool and job need a run log (log=)")
            return self._run(image, wait, timeout, on_progress)
        run_log, owned = opened(log)
        try:
            return self._logged_run(run_log, image, timeout, on_progress, serial_pool, job or "")
        finally:
            if owned:
                run_log.close()

    def _run(self, image: int, wait: bool, timeout: float,
             on_progress: Optional[Callable[[float], None]]) -> RunResult:
        self.start(image)
        started = time.monotonic()
        if not wait:
            return RunResult(finished=False)
        while not self.is_finished():
            elapsed = time.monotonic() - started
            if elapsed >= timeout:
                raise KestrelTimeout(f"run image {image}", timeout)
            if on_progress is not None:
                on_progress(elapsed)
            time.sleep(min(POLL_PAUSE_SECONDS, max(0.0, timeout - elapsed)))
        return self._result(time.monotonic() - started)

    def _logged_run(self, log: "RunLog", image: int, timeout: float,
                    on_progress: Optional[Callable[[float], None]], serial_pool: Optional[str],
                    job: str) -> RunResult:
        run_id = log.begin_run({"programmer": self._identity(), "image": {"description": self.image_description(image)},
                                "image_number": image, "job": job})
        try:
            serial = self._write_serial(log, run_id, serial_pool) if serial_pool else None
            result = self._run(image, True, timeout, on_progress)
        except Exception as error:
            code = error.code if isinstance(error, KestrelError) else None
            log.finish_run(run_id, {"result": _failure_result(error), "errors": [{"code": code or 0, "text": str(error)}]})
            raise
        result.run_id, result.serial = run_id, serial
        log.finish_run(run_id, {
            "result": "PASS" if result.passed else "FAIL",
            "errors": [{"code": code, "text": text} for code, text in result.errors],
            "last_error_code": result.last_error_code,
            "last_error_address": result.last_error_address,
        })
        return result

    def _write_serial(self, log: "RunLog", run_id: int, pool: str) -> str:
        serial = log.allocate_serial(run_id, pool)
        data = bytes.fromhex(serial["bytes"])
        address = serial["target_address"]
        self.write_dynamic(address, data)
        log.mark_serial_written(run_id)
        back = self.read_dynamic(address, len(data))
        if back != data:
            raise KestrelError(f"verify serial {serial['text']} at 0x{address:08X}", None,
                               f"reads back as {back.hex().upper()} instead of {data.hex().upper()}; "
                               "the number is not reused")
        return serial["text"]

    def _identity(self) -> Dict[str, str]:
        """Port, unique id or name, and address, from the list the connect's enumeration left."""
        lib = _library.library()
        for index in range(1, lib.queryNumberOfAutodetectedKestrels() + 1):
            fields = [_library.text(lib.queryInformationOfAutodetectedKestrel(index, kind))
                      for kind in (InformationType.UNIQUE_ID, InformationType.IP_ADDRESS, InformationType.PORT_NAME)]
            if self.port in fields:
                return {"port": self.port, "name": fields[0], "address": fields[1]}
        return {"port": self.port, "name": "", "address": ""}

    def _result(self, elapsed: float) -> RunResult:
        lib = _library.library()
        return RunResult(
            finished=True,
            errors=self.errors(),
            last_error_code=lib.get_last_error_code(self._handle),
            last_error_address=lib.getLastErrorAddr(self._handle),
            elapsed=elapsed,
        )

    def errors(self) -> List[Tuple[int, str]]:
        """The errors the programmer (and the library) hold for this connection, as (code, text)."""
        lib = _library.library()
        handle = self.handle
        found = []
        for number in range(1, lib.getNumberOfErrors(handle) + 1):
            code = lib.getErrorCode(handle, number)
            found.append((code, _library.text(lib.getDescriptionOfErrorCode(handle, code))))
        return found

    # -- properties ---------------------------------------------------------

    @property
    def properties(self) -> Properties:
        """The programmer's properties of the category "general", as a mutable mapping."""
        return Properties(self.handle)

    def properties_of(self, category: str, resource: int = 0) -> Properties:
        """The properties of another category, or of an image (``resource`` = its number)."""
        return Properties(self.handle, resource, category or DEFAULT_CATEGORY)

    # -- dynamic data -------------------------------------------------------

    def read_dynamic(self, address: int, length: int) -> bytes:
        """Reads ``length`` bytes of target data from ``address``."""
        _check_range("address", address, _UINT32_MAX)
        _check_range("length", length, _UINT16_MAX)
        buffer = (ctypes.c_uint8 * max(length, 1))()
        if not _library.library().dynamicReadBytes(self.handle, address, length, buffer):
            raise failure(f"read {length} dynamic bytes at 0x{address:X}", self._handle)
        return bytes(buffer[:length])

    def write_dynamic(self, address: int, data: bytes) -> None:
        """Sends ``data`` for programming at ``address`` (one request: at most 8187 bytes)."""
        _check_range("address", address, _UINT32_MAX)
        _check_range("data length", len(data), _UINT16_MAX)
        buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(bytes(data) or b"\0")
        if not _library.library().startDynamicDataProgram(self.handle, address, len(data), buffer):
            raise failure(f"write {len(data)} dynamic bytes at 0x{address:X}", self._handle)

    # -- screen and metrics -------------------------------------------------

    def display(self) -> Screen:
        """A snapshot of the programmer's screen, as the bytes of a BMP file (``save(path)`` writes it).

        Raises KestrelError when the programmer keeps no screen (older ones do not).
        """
        self._make_current("read the screen")
        bitmap = ctypes.c_void_p()
        size = ctypes.c_int32()
        feature = feature_argument(Feature.DISPLAY_SNAPSHOT)
        lib = _library.library()
        if not lib.kestrelSpecialFeatures(feature, 0, 0, 0, 0, ctypes.byref(bitmap), ctypes.byref(size)) \
                or not bitmap.value or size.value <= 0:
            raise self._feature_failure("read the screen", "the programmer keeps no screen (older ones do not)")
        return Screen(ctypes.string_at(bitmap.value, size.value))

    def metrics(self, path: PathLike, section: str = "Results") -> str:
        """Writes the timing figures of the last run into a metrics file (a JSON settings document).

        ``section`` names the document's results section; returns that name as
        written: settings documents keep their names in lower case (A-Z only).
        """
        operation = f"write the metrics to {os.fspath(path)}"
        self._make_current(operation)
        feature = feature_argument(Feature.WRITE_METRICS)
        file_name = ctypes.c_char_p(_library.encoded_path(path))
        section_name = ctypes.c_char_p(_library.encoded(section))
        if not _library.library().kestrelSpecialFeatures(feature, 0, 0, 0, 0, file_name, section_name):
            raise self._feature_failure(
                operation, "no run timing to write (older programmers keep none) or the file cannot be written")
        return section.translate(_ASCII_LOWER)

    def _make_current(self, operation: str) -> None:
        # The screen and metrics features act on the connection used last, which
        # may be another Programmer's: one short request on this handle makes it this one.
        if not _library.library().getFirmwareVersion(self.handle):
            raise failure(operation, self._handle)

    def _feature_failure(self, operation: str, otherwise: str) -> KestrelError:
        if library_error_code(self._handle) is not None:
            return failure(operation, self._handle)
        return KestrelError(operation, None, otherwise)


def _failure_result(error: Exception) -> str:
    """The row's result for a run that ended with ``error`` before it finished."""
    if isinstance(error, KestrelTimeout):
        return "TIMEOUT"
    if isinstance(error, KestrelError) and error.code == ErrorCode.CONTACT_LOST:
        return "LOST"
    return "ERROR"


def _check_range(what: str, value: int, largest: int) -> None:
    # ctypes would silently cut a larger number to the C type's width.
    if not 0 <= value <= largest:
        raise ValueError(f"{what} {value} is outside 0..{largest}")
