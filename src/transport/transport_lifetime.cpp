// SPDX-License-Identifier: MIT
#include "transport/transport_lifetime.h"

#include "transport/ethernet_transport.h"
#include "transport/serial_transport.h"

namespace kestrel::transport {

void start_up_transports() { ethernet::start_up(); }

void shut_down_transports() {
    serial::close();
    ethernet::shut_down();
}

}  // namespace kestrel::transport
