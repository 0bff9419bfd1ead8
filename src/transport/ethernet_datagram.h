// SPDX-License-Identifier: MIT
#pragma once

// Shared between the Ethernet transport's own units only.

#include <chrono>
#include <cstdint>
#include <span>

#include "platform/udp_socket.h"
#include "transport/ethernet_transport.h"

namespace kestrel::transport::ethernet::detail {

struct Datagram {
    bool arrived = false;
    std::size_t count = 0;  // 0 also for a datagram too long to be any reply
    platform::Ipv4Endpoint sender;
    std::uint16_t type = 0;
    std::uint16_t block = 0;
    bool nothing() const { return !arrived; }
};

// One wait for one datagram on the socket of `s`, its header decoded (type and
// block read as 0 when fewer than 4 bytes came). The bytes stay in s.receive_buffer.
Datagram receive_datagram(EthernetTransport::State& s, std::uint32_t time_out_ms);
// The same, for a wait that keeps its own deadline (see platform::UdpSocket::receive).
Datagram receive_datagram(EthernetTransport::State& s, std::uint32_t time_out_ms,
                          std::chrono::steady_clock::time_point deadline);

// The bytes of `datagram`, as long as the receive buffer still holds them.
std::span<const std::uint8_t> received_bytes(const EthernetTransport::State& s, const Datagram& datagram);

}  // namespace kestrel::transport::ethernet::detail
