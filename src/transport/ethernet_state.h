// SPDX-License-Identifier: MIT
#pragma once

// Shared between the Ethernet transport's own units only.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/udp_socket.h"
#include "transport/device_information.h"
#include "transport/ethernet_transport.h"

namespace kestrel::transport::ethernet::detail {

inline constexpr int k_discovery_slots = 101;

// The one UDP socket of the process and its block numbering, shared by every
// Ethernet connection and by discovery; used under the API lock only. Which
// programmer a request goes to is the caller's (its connection's peer), never
// kept here.
struct EthernetState {
    std::unique_ptr<platform::UdpSocket> socket;  // null: creation failed, every operation fails at once
    bool active = false;
    std::uint16_t block = 1;
    bool unavailable = false;
    std::array<DeviceInformation, k_discovery_slots> discovery_table{};
    int discovery_count = 0;
    int cached_discovery_count = 0;
    std::array<std::uint8_t, k_max_received_bytes> receive_buffer{};
    // Requests are assembled here: a command costs no allocation.
    std::array<std::uint8_t, k_command_header_bytes + k_max_request_bytes> send_buffer{};
};

EthernetState& state();

struct Datagram {
    bool arrived = false;
    std::size_t count = 0;  // 0 also for a datagram too long to be any reply
    platform::Ipv4Endpoint sender;
    std::uint16_t type = 0;
    std::uint16_t block = 0;
    bool nothing() const { return !arrived; }
};

// One wait for one datagram, its header decoded (type and block read as 0 when
// fewer than 4 bytes came). The bytes stay in state().receive_buffer.
Datagram receive_datagram(std::uint32_t time_out_ms);

// The bytes of `datagram`, as long as the receive buffer still holds them.
std::span<const std::uint8_t> received_bytes(const Datagram& datagram);

}  // namespace kestrel::transport::ethernet::detail
