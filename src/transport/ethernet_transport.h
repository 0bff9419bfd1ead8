// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/udp_socket.h"
#include "support/message_sink.h"
#include "transport/device_information.h"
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
std::uint16_t next_block_number(std::uint16_t block);

inline constexpr int k_max_discovered = 100;
inline constexpr int k_discovery_slots = k_max_discovered + 1;  // index 0 unused

// The one UDP socket of the library and its block numbering, shared by every
// Ethernet connection and by discovery, with the discovery table; part of the
// library object's transports, used under the API lock only. Which programmer
// a request goes to is the caller's (its connection's peer), never kept here.
// The exchange is in ethernet_transport.cpp, discovery in ethernet_discovery.cpp.
class EthernetTransport {
public:
    EthernetTransport() = default;
    EthernetTransport(const EthernetTransport&) = delete;
    EthernetTransport& operator=(const EthernetTransport&) = delete;

    // Load-time set-up: fresh state, random block number, socket bound to the
    // registry's local address (else any interface). Unload closes the socket.
    void start_up();
    void shut_down();

    std::uint16_t block_number() const { return state_.block; }
    void advance_block_number() { state_.block = next_block_number(state_.block); }
    // Start from a chosen block number (tests pin the numbers they expect on the wire).
    void set_block_number(std::uint16_t block) { state_.block = block; }

    bool has_socket() const { return state_.socket != nullptr; }
    bool socket_active() const { return state_.socket && state_.active; }

    // Closes and re-opens the socket bound to `local_address` (empty: any).
    bool bind_local_interface(std::string_view local_address);

    // Status texts (a missing acknowledgement or reply) go to `messages`.
    bool send_block_wait_ack(const support::MessageSink* messages, const Peer& peer,
                             std::span<const std::uint8_t> stream, std::uint8_t channel, std::uint32_t time_out_ms,
                             bool resend, SendOutcome& outcome);

    // One command block against one reply block; the reply payload lands in
    // `reply`. Advances the block number whatever the result.
    bool transact_block(const support::MessageSink* messages, const Peer& peer, std::span<const std::uint8_t> stream,
                        std::uint8_t channel, std::uint32_t time_out_ms, bool resend, TransactOutcome& outcome,
                        ReplyBuffer& reply);

    // True when the programmer at `peer` answered the presence query in time.
    bool query_server_presence(const Peer& peer, std::uint32_t time_out_ms);

    // ---- discovery (ethernet_discovery.cpp) ----
    // Resets the discovery table and broadcasts the identity request.
    void broadcast_find_kestrels();
    // Collects replies until one wait of `time_out_ms` stays silent.
    bool receive_responses_To_Find_Kestrels(std::uint32_t time_out_ms);
    // Collects with the 50 ms silence rule and sorts by address text; the count found.
    int discover();
    int discovery_count() const { return state_.discovery_count; }
    // Index 1..discovery_count().
    const DeviceInformation& discovery_record(int index) const;
    bool ethernet_unavailable() const { return state_.unavailable; }
    // True and the programmer's address (at most `capacity` characters) in
    // `address` when a programmer of that name is known or can be found.
    bool find_kestrel_by_name(std::string_view name, std::string& address, std::size_t capacity);

    struct State {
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

private:
    State state_;
};

}  // namespace kestrel::transport::ethernet
