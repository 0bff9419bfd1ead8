# SPDX-License-Identifier: MIT
"""Named values of the C interface: error codes, port, information and media types,
execution status and special feature numbers."""

from __future__ import annotations

from enum import IntEnum


class ErrorCode(IntEnum):
    """The library's own error codes (negative); codes above 0 are the programmer's."""

    OK = 0
    NO_CONNECTION = -3
    FILE_NOT_FOUND = -4
    IMAGE_SIZE = -6
    NO_SPACE = -7
    NO_DESCRIPTION = -8
    CONTACT_LOST = -9
    LEGACY = -10
    DUPLICATE = -11
    ERASE = -12
    ADD = -13
    ADD_EXCEPTION = -14
    NOT_STARTED = -16
    AUTODETECT_INDEX = -17
    INFORMATION_TYPE = -18
    EXECUTE = -19
    NO_SUCH_IMAGE = -20
    ILLEGAL_HANDLE = -21
    ERROR_INFORMATION = -22
    NO_CARD = -26
    KEY_MISSING = -28
    CONVERT_IMAGE = -30
    FIRMWARE_UPDATE = -31
    STORE_IN_USE = -32
    ADD_AFTER_REMOVAL = -33
    INVALID_TEXT = -34


class PortType(IntEnum):
    """Port types of connect_to_kestrelarcion()."""

    USB = 5
    ETHERNET = 6
    SERIAL = 7


class InformationType(IntEnum):
    """What queryInformationOfAutodetectedKestrel() tells about a found programmer."""

    IP_ADDRESS = 1
    UNIQUE_ID = 2
    PORT_NAME = 3


class MediaType(IntEnum):
    """Where images are stored."""

    INTERNAL = 1
    EXTERNAL_CARD = 2


class ExecutionStatus(IntEnum):
    """What checkKestrelExecutionStatus() answers; FINISHED says nothing about passing."""

    RUNNING = 0
    FINISHED = 1


class Feature(IntEnum):
    """Feature numbers of kestrelSpecialFeatures(), as unsigned 32-bit values.

    The C function takes them as int32_t; use :func:`feature_argument` for the
    value to pass.
    """

    HOME_PATH = 0x58006000
    PROGRESS_CALLBACK = 0x58006001
    FIRMWARE_UPDATE_MODE = 0x58006002
    DISCOVERY_NAME_FILTER = 0x58006003
    CLOSE_USB = 0x58006004
    NO_DISCOVERY = 0x58006005
    OPEN_TRACE = 0x58006006
    DEVICE_INFORMATION = 0x58006007
    DISCOVERY_REPLIES = 0x58006008
    LINK_TEST = 0x58005555
    RAW_SEND_TIMEOUT = 0x5800555B
    IMAGE_DESCRIPTION = 0xA5001001
    IMAGE_CRC = 0xA5001002
    IMAGE_METADATA = 0xA5001003
    IMAGE_COMMAND_LINE = 0xA5001004
    IMAGE_SCRIPT = 0xA5001005
    DELIVER_KEY = 0xA5001011
    DELETE_OBJECT = 0xA5001012
    LIST_OBJECTS = 0xA5001013
    MAKE_IMAGE_KEY = 0xA5001015
    ENCRYPT_KEY_FOR = 0xA5001016
    REMEMBER_CONTAINER = 0xA5001017
    IS_ENCRYPTED_IMAGE = 0xA5001018
    CONTAINER_KEY_ID = 0xA5001019
    CONTAINER_KEY_NAME = 0xA500101A
    CONTAINER_KEY_FILE = 0xA500101B
    REMEMBERED_DOCUMENT = 0xA500101C
    REMEMBER_DOCUMENT = 0xA500101D
    DISPLAY_SNAPSHOT = 0xA5001101
    SET_FEATURE = 0xA5001102
    QUERY_FEATURE = 0xA5001103
    TOGGLE_POWER = 0xA5002001
    TARGET_SECURITY = 0xA5002002
    WRITE_METRICS = 0xA5002004


def feature_argument(feature: int) -> int:
    """The feature number as the signed 32-bit value the C function takes."""
    feature &= 0xFFFFFFFF
    return feature - (1 << 32) if feature & 0x80000000 else feature
