// SPDX-License-Identifier: MIT
#pragma once

#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "transport/transports.h"
#include "transport_test_support.h"

namespace kestrel::test {

// The layers below the command set as the library sets them up at load:
// a private registry and the UDP socket.
inline void start_device_layers(transport::Transports& transports) {
    use_private_registry();
    transports.ethernet.start_up();
}

// A link to the programmer at `address` over UDP, with the link good, as a
// connect leaves it; false when the carrier cannot be opened.
inline bool open_programmer_link(link::Link& link, const char* address) {
    if (!link.carrier().open_ethernet(address)) return false;
    link.set_kind(link::LinkKind::kestrel);
    link.set_medium(link::ports::Medium::ethernet);
    link.set_HS_ERROR(link::k_link_good);
    return true;
}

}  // namespace kestrel::test
