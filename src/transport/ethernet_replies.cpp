// SPDX-License-Identifier: MIT
#include "transport/ethernet_replies.h"

#include <algorithm>

#include "support/byte_order.h"
#include "transport/ethernet_discovery.h"
#include "transport/ethernet_transport.h"

namespace kestrel::transport::ethernet {

namespace {

// Longer identity replies are cut here, as the device information parser
// looks at no more than this anyway.
constexpr std::size_t k_discovery_payload_limit = 249;

}  // namespace

// Type is read from offset 0 and block from offset 2, each as a big-endian 16-bit value. A 3-byte
// datagram gives {0, 0}, and a type of 0 matches no case in answer_to.
DatagramHeader read_header(std::span<const std::uint8_t> received) {
    if (received.size() < 4) return {};
    return {support::read_be16(received, 0), support::read_be16(received, 2)};
}

// The block is checked before the type. While waiting on block 8, an ACK for block 7 is
// Answer::none, and so is a datagram of type k_type_data_resent.
Answer answer_to(DatagramHeader header, std::uint16_t block) {
    if (header.block != block) return Answer::none;
    switch (header.type) {
        case k_type_ack: return Answer::ack;
        case k_type_nak: return Answer::nak;
        case k_type_data: return Answer::data;
        default: return Answer::none;
    }
}

// With the 6-byte header, a 10-byte datagram leaves 4 payload bytes. A datagram of exactly 6 bytes
// leaves `reply` cleared.
void take_reply(std::span<const std::uint8_t> received, ReplyBuffer& reply) {
    if (received.size() > k_reply_header_bytes)
        reply.assign(received.subspan(k_reply_header_bytes));
    else
        reply.clear();
}

DiscoveryDatagram add_discovery_datagram(DiscoveryReplies& replies, std::string_view sender,
                                         std::span<const std::uint8_t> received, std::string& entry) {
    // A datagram too short to hold type and block is not filed, not even as an ACK.
    if (received.size() < 4) return DiscoveryDatagram::ignored;
    // Programmers differ in the high byte of the type; only the low one says what it is.
    const std::uint8_t kind = received[1];
    if (kind == k_type_ack) {
        replies.ack_senders.insert(std::string(sender));
        return DiscoveryDatagram::ack;
    }
    if (kind != k_type_data) return DiscoveryDatagram::ignored;
    // The payload is whatever follows the 6-byte header, capped at 249 bytes. A 300-byte DATA
    // datagram gives 249 bytes, and a 4- or 5-byte one gives an empty payload, so the entry is
    // just "sender:".
    const std::size_t payload_size =
        received.size() > k_reply_header_bytes
            ? std::min(received.size() - k_reply_header_bytes, k_discovery_payload_limit)
            : 0;
    // The entry is built before the duplicate check, so the caller gets its text even for a reply
    // that is not filed.
    entry.assign(sender);
    entry.push_back(':');
    entry.append(reinterpret_cast<const char*>(received.data()) + k_reply_header_bytes, payload_size);
    // The set's insert reports false for a sender already filed, and `entries` is left unchanged.
    if (!replies.reply_senders.insert(std::string(sender)).second) return DiscoveryDatagram::duplicate_reply;
    replies.entries.insert(entry);
    return DiscoveryDatagram::reply;
}

int fill_discovery_table(const DiscoveryReplies& replies, std::span<DeviceInformation> table) {
    // Slot 0 is never filled. A 101-slot table gives room 100, a 5-slot table gives 4, and an
    // empty table gives 0, so nothing is written and 0 is returned.
    const std::size_t room = table.empty() ? 0 : std::min<std::size_t>(table.size() - 1, k_max_discovered);
    std::size_t position = 1;
    for (const std::string& entry : replies.entries) {
        if (position > room) break;
        DeviceInformation& record = table[position];
        // The first colon ends the sender, so colons inside the payload stay part of it.
        const std::size_t colon = entry.find(':');
        record.ip_address = entry.substr(0, colon);
        parse_device_information_reply(std::string_view(entry).substr(colon + 1), record, nullptr);
        ++position;
    }
    // Counting started at slot 1, so position − 1 is the number of records written.
    return static_cast<int>(position - 1);
}

}  // namespace kestrel::transport::ethernet
