// SPDX-License-Identifier: MIT
#include "transport/transports.h"

#include "transport/ftdi_library.h"
#include "transport/usb_transport.h"

namespace kestrel::transport {

void Transports::start_up(const std::string& companion_folder) {
    ethernet.start_up();
    ftdi::start_up(companion_folder);
}

void Transports::shut_down() {
    // The driver's threads must be gone before its library is released.
    usb::unload_usb_driver();
    ftdi::shut_down();
    serial.close();
    ethernet.shut_down();
}

}  // namespace kestrel::transport
