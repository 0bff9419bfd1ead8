// SPDX-License-Identifier: MIT
#include "transport/transports.h"

namespace kestrel::transport {

void Transports::start_up(const std::string& companion_folder) {
    ethernet.start_up();
    ftdi.load(ftdi::library_candidates(companion_folder));
}

void Transports::shut_down() {
    // The driver's threads must be gone before its library is released.
    usb.unload_driver();
    ftdi.unload();
    serial.close();
    ethernet.shut_down();
}

}  // namespace kestrel::transport
