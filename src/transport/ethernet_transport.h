// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/udp_socket.h"
#include "transport/protocol.h"
#include "transport/reply_buffer.h"

namespace kestrel::transport::ethernet {

// Type, block and two bytes the host skips, ahead of every reply's payload.
inline constexpr std::size_t k_reply_header_bytes = 6;
// Type, block and the channel byte, ahead of every request.
inline constexpr std::size_t k_command_header_bytes = 5;
// Room for every datagram the protocol allows, whole: a reply cut short
// would lose the status that ends it, and a long dynamic read with it.
inline constexpr std::size_t k_max_received_bytes =
    std::max(k_reply_capacity, k_max_request_bytes) + k_reply_header_bytes;
inline constexpr std::uint32_t k_ack_time_out_ms = 250;
inline constexpr std::uint32_t k_reply_grace_ms = 200;

enum DatagramType : std::uint16_t { k_type_data = 3, k_type_ack = 4, k_type_nak = 6, k_type_data_resent = 7 };

enum class SendOutcome { ack_received = 0, no_ack = 1, nak_received = 2 };
enum class TransactOutcome { reply_received = 0, no_reply = 3 };

// Load-time set-up: fresh state, random block number, socket bound to the
// registry's local address (else any interface). Unload closes the socket.
void start_up();
void shut_down();

// The programmer a connection talks to. The address is read once, here,
// rather than on every datagram sent and received.
class Peer {
public:
    Peer() = default;
    explicit Peer(std::string_view address, std::uint16_t port = k_programmer_udp_port);

    const std::string& address() const { return address_; }  // as given, at most 255 characters
    std::uint16_t port() const { return port_; }
    // Where requests go; empty when the address is no dotted IPv4 text.
    const std::optional<platform::Ipv4Endpoint>& destination() const { return destination_; }
    // A reply counts only from the address and port the request went to,
    // and only when the address was written as the system writes it (a
    // target spelt with leading zeros never matches a sender's address).
    bool sent(const platform::Ipv4Endpoint& sender) const { return answers_from_ && sender == *destination_; }

private:
    std::string address_;
    std::uint16_t port_ = k_programmer_udp_port;
    std::optional<platform::Ipv4Endpoint> destination_;
    bool answers_from_ = false;
};

// 1..65534; 0 and 65535 never occur on the wire.
std::uint16_t block_number();
std::uint16_t next_block_number(std::uint16_t block);
void advance_block_number();

bool has_socket();
bool socket_active();

// Closes and re-opens the socket bound to `local_address` (empty: any).
bool bind_local_interface(std::string_view local_address);

bool send_block_wait_ack(const Peer& peer, std::span<const std::uint8_t> stream, std::uint8_t channel,
                         std::uint32_t time_out_ms, bool resend, SendOutcome& outcome);

// One command block against one reply block; the reply payload lands in
// `reply`. Advances the block number whatever the result.
bool transact_block(const Peer& peer, std::span<const std::uint8_t> stream, std::uint8_t channel,
                    std::uint32_t time_out_ms, bool resend, TransactOutcome& outcome, ReplyBuffer& reply);

// True when the programmer at `peer` answered the presence query in time.
bool query_server_presence(const Peer& peer, std::uint32_t time_out_ms);

// Start from a chosen block number (tests pin the numbers they expect on the wire).
void set_block_number(std::uint16_t block);

}  // namespace kestrel::transport::ethernet
