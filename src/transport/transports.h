// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "transport/ethernet_transport.h"
#include "transport/ftdi_library.h"
#include "transport/serial_transport.h"
#include "transport/usb_transport.h"

namespace kestrel::transport {

// Every transport the library keeps, each the only one of its kind: the one
// UDP socket (with its block numbers, buffers and discovery table), the one
// serial port, the USB driver binding with the transport and device lists
// over it, and the binding of the FTDI probe library. A member of the library
// object, handed by reference to the carriers and to the port manager; used
// under the API lock (the USB driver's callbacks excepted, see usb_transport.h).
struct Transports {
    Transports() = default;
    Transports(const Transports&) = delete;
    Transports& operator=(const Transports&) = delete;

    // Library load: the Ethernet socket with its block number and local
    // binding, and the probe library, looked for in `companion_folder` first.
    void start_up(const std::string& companion_folder);
    // Library unload: stops the USB driver, releases the socket, the serial port and the probe library.
    void shut_down();

    ethernet::EthernetTransport ethernet;
    serial::SerialTransport serial;
    usb::UsbHost usb;
    ftdi::FtdiLibrary ftdi;
};

}  // namespace kestrel::transport
