// SPDX-License-Identifier: MIT
#pragma once

#include "link/link_protocol.h"
#include "transport/ethernet_transport.h"
#include "transport_test_support.h"

namespace kestrel::test {

// The layers below the command set as the library sets them up at load:
// a private registry and the UDP socket.
inline void start_device_layers() {
    use_private_registry();
    transport::ethernet::start_up();
}

}  // namespace kestrel::test
