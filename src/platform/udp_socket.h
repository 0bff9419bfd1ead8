// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kestrel::platform {

// Parses a dotted IPv4 text of four decimal parts 0..255 (leading zeros are
// decimal, not octal) into an address in network byte order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Dotted text of an address in network byte order.
std::string ipv4_text(std::uint32_t network_order_address);

// Where a datagram goes or came from: an address in network byte order and a port.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
};

struct ReceivedDatagram {
    bool arrived = false;
    std::size_t count = 0;   // bytes kept, never more than the buffer given
    bool oversized = false;  // longer than the buffer: nothing of it is kept (count 0)
    Ipv4Endpoint sender;
};

// One IPv4 datagram socket. Errors never throw: a failed send has no effect
// and a failed receive reads as nothing arriving, which is what the transport
// above wants from an unreliable medium.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Closes any open socket, then opens one bound to `local_address` (empty:
    // every interface) and a port the system picks. On failure the text says why.
    bool open_bound(std::string_view local_address, std::string& error_text);
    void close();
    bool is_open() const { return static_cast<bool>(descriptor_); }
    std::uint16_t local_port() const;

    bool set_broadcast(bool permitted);
    bool send_to(const Ipv4Endpoint& to, std::span<const std::uint8_t> bytes);
    bool send_to(std::string_view address, std::uint16_t port, std::span<const std::uint8_t> bytes);

    // Waits up to `timeout_ms` for one datagram. One that does not fit the
    // buffer whole is reported as oversized with no bytes: the head of a
    // datagram is not the datagram, and taking it would pass a cut reply on
    // as a complete one.
    ReceivedDatagram receive(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms);
    // The same wait for a caller that keeps its own deadline: the first wait
    // takes `timeout_ms` as it stands, and only a wait that has to be resumed
    // (a signal, a stale error) works out what is left until `deadline`.
    ReceivedDatagram receive(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms,
                             std::chrono::steady_clock::time_point deadline);

private:
    UniqueFd descriptor_;
};

}  // namespace kestrel::platform
