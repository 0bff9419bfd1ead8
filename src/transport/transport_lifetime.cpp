// SPDX-License-Identifier: MIT
#include "transport/transport_lifetime.h"

#include "transport/ethernet_transport.h"
#include "transport/ftdi_library.h"
#include "transport/serial_transport.h"
#include "transport/usb_transport.h"

namespace kestrel::transport {

void start_up_transports(const std::string& companion_folder) {
    ethernet::start_up();
    ftdi::start_up(companion_folder);
}

void shut_down_transports() {
    // The driver's threads must be gone before its library is released.
    usb::unload_usb_driver();
    ftdi::shut_down();
    serial::close();
    ethernet::shut_down();
}

}  // namespace kestrel::transport
