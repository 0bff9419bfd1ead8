// SPDX-License-Identifier: MIT
#pragma once

#include "device/dispatcher_connection.h"
#include "link/link_protocol.h"
#include "transport/ethernet_transport.h"
#include "transport_test_support.h"

namespace kestrel::test {

// The layers below the command set as the library sets them up at load:
// a private registry, the UDP socket, a fresh link and the dispatcher as the
// link's way to the programmer.
inline void start_device_layers() {
    use_private_registry();
    transport::ethernet::start_up();
    link::reset_link_protocol_for_testing();
    device::install_dispatcher_connection();
}

}  // namespace kestrel::test
