// SPDX-License-Identifier: MIT
#include "transport/ethernet_transport.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "platform/registry_store.h"
#include "support/byte_order.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "support/message_sink.h"
#include "transport/ethernet_replies.h"
#include "transport/ethernet_datagram.h"

namespace kestrel::transport::ethernet {

namespace trace = support::trace;
using detail::Datagram;
using State = EthernetTransport::State;

namespace detail {

Datagram receive_datagram(State& s, std::uint32_t time_out_ms) {
    return receive_datagram(s, time_out_ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(time_out_ms));
}

Datagram receive_datagram(State& s, std::uint32_t time_out_ms, std::chrono::steady_clock::time_point deadline) {
    Datagram datagram;
    if (!s.socket) return datagram;
    const auto received = s.socket->receive(s.receive_buffer, time_out_ms, deadline);
    datagram.arrived = received.arrived;
    datagram.count = received.count;
    datagram.sender = received.sender;
    const DatagramHeader header = read_header(received_bytes(s, datagram));
    datagram.type = header.type;
    datagram.block = header.block;
    return datagram;
}

std::span<const std::uint8_t> received_bytes(const State& s, const Datagram& datagram) {
    const auto& buffer = s.receive_buffer;
    return {buffer.data(), std::min(datagram.count, buffer.size())};
}

}  // namespace detail

namespace {

constexpr const char* k_network_card_key = "Software\\Kexxon Instruments\\NetworkCardIP";

// One wait: datagrams that do not satisfy `wanted` are dropped and the wait
// goes on, but only until its deadline, so a chatty network cannot hold the
// caller beyond the time-out.
template <typename Wanted>
std::optional<Datagram> wait_for(State& s, std::uint32_t time_out_ms, Wanted wanted) {
    // One deadline for this wait and the socket's own: the clock is read once
    // here, and again only after a datagram that was not the one awaited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_out_ms);
    std::uint32_t remaining_ms = time_out_ms;
    for (bool first = true;; first = false) {
        if (!first) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            remaining_ms = static_cast<std::uint32_t>(left.count());
        }
        Datagram datagram = detail::receive_datagram(s, remaining_ms, deadline);
        if (datagram.nothing()) return std::nullopt;
        if (wanted(datagram)) return datagram;
    }
}

// A programmer answers from the port it was asked on; another process on the
// same host (a second tool, a stale session) must not be taken for it.
bool from_peer(const Datagram& datagram, const Peer& peer) { return peer.sent(datagram.sender); }

std::string block_text(std::uint16_t block) { return support::hex_digits(block, 4); }

// The caller has checked that the stream fits.
std::span<const std::uint8_t> command_datagram(State& s, std::span<const std::uint8_t> stream, std::uint8_t channel,
                                               bool resend) {
    auto& out = s.send_buffer;
    support::write_be16(out, 0, resend ? k_type_data_resent : k_type_data);
    support::write_be16(out, 2, s.block);
    out[4] = channel;
    std::copy(stream.begin(), stream.end(), out.begin() + k_command_header_bytes);
    return {out.data(), k_command_header_bytes + stream.size()};
}

void send_to_peer(State& s, const Peer& peer, std::span<const std::uint8_t> datagram) {
    // A target that is no address gets nothing; the wait that follows finds no reply.
    if (peer.destination()) s.socket->send_to(*peer.destination(), datagram);
}

// The exchange with an optional catch of a reply that overtakes its
// acknowledgement: when `reply` is given, a DATA reply to the current block
// that arrives during the wait is taken into it instead of being dropped, so a
// lost ACK does not make the programmer run the same command twice.
bool send_and_wait_ack(State& s, const support::MessageSink* messages, const Peer& peer,
                       std::span<const std::uint8_t> stream, std::uint8_t channel, std::uint32_t time_out_ms,
                       bool resend, SendOutcome& outcome, ReplyBuffer* reply, bool& replied_early) {
    replied_early = false;
    outcome = SendOutcome::ack_received;
    if (!s.socket) return false;
    if (stream.size() > k_max_request_bytes) {
        // Cutting a command short would send the programmer a different one.
        outcome = SendOutcome::no_ack;
        return false;
    }
    const auto datagram = command_datagram(s, stream, channel, resend);
    std::optional<Datagram> answer;
    for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
        send_to_peer(s, peer, datagram);
        answer = wait_for(s, time_out_ms, [&](const Datagram& d) {
            if (!from_peer(d, peer)) return false;
            const Answer answer = answer_to({d.type, d.block}, s.block);
            if (answer == Answer::data && reply != nullptr && !replied_early) {
                take_reply(detail::received_bytes(s, d), *reply);
                replied_early = true;
                return true;
            }
            return answer == Answer::ack || answer == Answer::nak;
        });
    }
    if (!answer) {
        outcome = SendOutcome::no_ack;
        support::say(messages, support::concat("*** ACK2 timed out on IP ", peer.address(), " block number ",
                                               block_text(s.block)));
        return false;
    }
    if (answer->type == k_type_nak) {
        outcome = SendOutcome::nak_received;
        support::say(messages, support::concat("*** Recived NAK on IP ", peer.address(), " block number ",
                                               block_text(s.block)));
        return false;
    }
    return true;
}

}  // namespace

Peer::Peer(std::string_view address, std::uint16_t port)
    : address_(address.substr(0, 255)), port_(port) {
    if (const auto parsed = platform::parse_ipv4(address_)) {
        destination_ = platform::Ipv4Endpoint{*parsed, port};
        answers_from_ = platform::ipv4_text(*parsed) == address_;
    }
}

void EthernetTransport::start_up() {
    auto& s = state_;
    // A load starts from nothing: no latch and no discovery left from an earlier start.
    s = State{};
    std::mt19937 generator(static_cast<std::mt19937::result_type>(support::absolute_microsecond_clock()));
    s.block = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(generator));
    if (s.block == 0) s.block = 1;
    s.socket = std::make_unique<platform::UdpSocket>();
    platform::registry::create_key(platform::registry::Hive::current_user, k_network_card_key);
    const std::string local_address =
        platform::registry::read_string(platform::registry::Hive::current_user, k_network_card_key, "ip")
            .value_or(std::string{});
    if (!bind_local_interface(local_address)) bind_local_interface("");
}

void EthernetTransport::shut_down() {
    auto& s = state_;
    s.socket.reset();
    s.active = false;
}

std::uint16_t next_block_number(std::uint16_t block) {
    auto next = static_cast<std::uint16_t>((std::uint32_t{block} + 1) % 65535);
    return next == 0 ? 1 : next;
}

bool EthernetTransport::bind_local_interface(std::string_view local_address) {
    auto& s = state_;
    KESTREL_TRACE(support::concat("Attempting network bind to :", local_address));
    if (!s.socket) return false;
    std::string error_text;
    s.active = s.socket->open_bound(local_address, error_text);
    if (!s.active) {
        KESTREL_TRACE(support::concat("IP Bind Exception :", error_text));
        return false;
    }
    KESTREL_TRACE(support::concat("ZUR/PROG successfully set IP to :", local_address,
                                  " port:", s.socket->local_port()));
    return true;
}

bool EthernetTransport::send_block_wait_ack(const support::MessageSink* messages, const Peer& peer,
                                            std::span<const std::uint8_t> stream, std::uint8_t channel,
                                            std::uint32_t time_out_ms, bool resend, SendOutcome& outcome) {
    bool replied_early = false;
    return send_and_wait_ack(state_, messages, peer, stream, channel, time_out_ms, resend, outcome, nullptr,
                             replied_early);
}

bool EthernetTransport::transact_block(const support::MessageSink* messages, const Peer& peer,
                                       std::span<const std::uint8_t> stream, std::uint8_t channel,
                                       std::uint32_t time_out_ms, bool resend, TransactOutcome& outcome,
                                       ReplyBuffer& reply) {
    auto& s = state_;
    outcome = TransactOutcome::no_reply;
    if (!s.socket) return false;
    bool replied = false;
    for (int pass = 0; pass < 2 && !replied; ++pass) {
        SendOutcome send_outcome;
        send_and_wait_ack(s, messages, peer, stream, channel, k_ack_time_out_ms, resend, send_outcome, &reply, replied);
        if (replied) break;
        auto datagram = wait_for(s, time_out_ms + k_reply_grace_ms, [&](const Datagram& d) {
            return from_peer(d, peer) && answer_to({d.type, d.block}, s.block) == Answer::data;
        });
        if (datagram) {
            take_reply(detail::received_bytes(s, *datagram), reply);
            replied = true;
        }
    }
    if (replied) {
        outcome = TransactOutcome::reply_received;
    } else {
        support::say(messages, support::concat("*** DATA4 timed out on IP ", peer.address(), " block number ",
                                               block_text(s.block)));
    }
    advance_block_number();
    return replied;
}

bool EthernetTransport::query_server_presence(const Peer& peer, std::uint32_t time_out_ms) {
    auto& s = state_;
    if (!s.socket) return false;
    const std::uint8_t query[] = {0x00, 0x03, static_cast<std::uint8_t>(s.block >> 8), static_cast<std::uint8_t>(s.block),
                                  0x01, 0x20, 'S', 'e', 'r', 'v', 'e', 'r', 0x00};
    send_to_peer(s, peer, query);
    bool answered = false;
    if (peer.address().empty()) {
        // Nobody can answer from an empty address: one wait drains what is queued.
        detail::receive_datagram(s, time_out_ms);
    } else {
        // The presence reply is recognised by the low byte of its type alone.
        answered = wait_for(s, time_out_ms, [&](const Datagram& d) {
                       return from_peer(d, peer) && d.count >= 4 && (d.type & 0xFF) == k_type_data &&
                              d.block == s.block;
                   }).has_value();
    }
    advance_block_number();
    return answered;
}

}  // namespace kestrel::transport::ethernet
