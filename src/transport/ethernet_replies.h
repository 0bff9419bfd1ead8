// SPDX-License-Identifier: MIT
#pragma once

// What the host makes of the datagrams it receives: their header, the payload
// of a DATA reply, and the replies gathered during discovery. Nothing here
// touches the socket, so anything a network can deliver can be tried on it.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "transport/device_information.h"
#include "transport/reply_buffer.h"

namespace kestrel::transport::ethernet {

struct DatagramHeader {
    std::uint16_t type = 0;
    std::uint16_t block = 0;
};

// Type and block of a received datagram; both 0 when fewer than four bytes came.
DatagramHeader read_header(std::span<const std::uint8_t> received);

// What a datagram from the programmer says to the request numbered `block`:
// anything for another block (a late answer to an earlier request, or a
// stray) or of another type is no answer to it.
enum class Answer { none, ack, nak, data };
Answer answer_to(DatagramHeader header, std::uint16_t block);

// Takes the payload of a DATA reply into `reply`. A reply of up to the
// header's length carries no payload and leaves an empty response rather than
// its own header bytes.
void take_reply(std::span<const std::uint8_t> received, ReplyBuffer& reply);

// Discovery answers, gathered one datagram at a time. Only the first DATA
// reply of each sender counts: a programmer that changes its answer while we
// listen must not show up twice.
struct DiscoveryReplies {
    std::set<std::string> ack_senders;
    std::set<std::string> reply_senders;
    std::set<std::string> entries;  // "sender:payload", in the order the table is filled
};

enum class DiscoveryDatagram { ignored, ack, reply, duplicate_reply };

// Files one datagram from `sender`; for a DATA reply `entry` is its "sender:payload".
DiscoveryDatagram add_discovery_datagram(DiscoveryReplies& replies, std::string_view sender,
                                         std::span<const std::uint8_t> received, std::string& entry);

// Fills slots 1.. of `table` (slot 0 stays as it was) with one record per
// gathered reply, at most k_max_discovered and never past the table's end;
// the number of records filled.
int fill_discovery_table(const DiscoveryReplies& replies, std::span<DeviceInformation> table);

}  // namespace kestrel::transport::ethernet
