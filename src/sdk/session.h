// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/command_set.h"
#include "link/link_protocol.h"

namespace kestrel::sdk {

enum PortType : std::int32_t { k_port_usb = 5, k_port_ethernet = 6, k_port_serial = 7 };

// One open connection to a programmer: created by connecting, destroyed by
// disconnecting. It owns everything that belongs to that connection alone:
// its link (with the link status word and the carrier that knows the
// transport and the programmer's address or port) and what the programmer
// said about itself. Exports resolve a handle to its session and hand the
// session, or the piece of it they need, down to the layers below.
struct Session {
    Session(std::int32_t handle_number, transport::Transports& transports) : handle(handle_number), link(transports) {}
    // Over a carrier of the caller's (tests play a programmer this way).
    Session(std::int32_t handle_number, std::unique_ptr<transport::Carrier> carrier)
        : handle(handle_number), link(std::move(carrier)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::int32_t handle = 0;
    link::Link link;
    std::int32_t model_code = 0;
    std::int32_t port_type = 0;
    std::string identifier;  // compared byte for byte when a handle is looked up for reuse
    bool started = false;
    std::string device_information;
    device::commands::DynamicStatus dynamic_status;  // of the last dynamic read
};

// Legacy programmers answer the older command forms; current-generation ones
// add the JSON channel and the error queue.
inline bool is_legacy_device(std::int32_t model_code) {
    return model_code < 2 || (model_code >= 10 && model_code <= 12);
}
inline bool is_current_generation_device(std::int32_t model_code) { return model_code >= 13 && model_code <= 16; }

}  // namespace kestrel::sdk
