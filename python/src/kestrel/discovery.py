# SPDX-License-Identifier: MIT
"""Finding the programmers attached by USB or reachable on the network."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List

from . import _library
from .constants import InformationType


@dataclass(frozen=True)
class Discovered:
    """One programmer the last enumeration found.

    Attributes:
        index: its autodetect index, starting at 1.
        ip_address: its IP address ("" for a USB programmer without one).
        name: its device name, or its unique ID when it has no name.
        port: the port name to connect with (ETHERNET1, USB1, ...).
    """

    index: int
    ip_address: str
    name: str
    port: str

    @property
    def connect_name(self) -> str:
        """What to pass to :class:`Programmer`: the port name, else the name, else the address."""
        return self.port or self.name or self.ip_address


def discover() -> List[Discovered]:
    """Enumerates the ports (USB, Ethernet discovery, serial) and lists the programmers found.

    USB programmers come first, then Ethernet ones, as the library numbers them.
    """
    lib = _library.library()
    lib.enumerateAllPorts()
    return [
        Discovered(
            index,
            _information(index, InformationType.IP_ADDRESS),
            _information(index, InformationType.UNIQUE_ID),
            _information(index, InformationType.PORT_NAME),
        )
        for index in range(1, lib.queryNumberOfAutodetectedKestrels() + 1)
    ]


def _information(index: int, kind: InformationType) -> str:
    return _library.text(_library.library().queryInformationOfAutodetectedKestrel(index, kind))
