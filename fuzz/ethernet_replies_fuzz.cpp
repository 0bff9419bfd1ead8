// SPDX-License-Identifier: MIT
// Anyone on the network can send the host a datagram. Whatever arrives, the
// header must be read from the first four bytes only, only an ACK, NAK or
// DATA for the awaited block may count as its answer, a DATA reply's payload
// must land whole (up to a reply's capacity) and nothing else, and discovery
// must fill no more records than it has senders, table slots or room for.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "transport/ethernet_discovery.h"
#include "transport/ethernet_replies.h"
#include "transport/ethernet_transport.h"

using namespace kestrel::transport;
using namespace kestrel::transport::ethernet;

namespace {

// A small fixed pool of sender names chosen by the input, so the same sender recurs across
// datagrams within one run.
constexpr std::array<const char*, 4> k_senders = {"10.77.0.2", "10.77.0.10", "127.0.0.2", "127.0.1.9"};

// Type and block are each read as big-endian words from bytes 0–1 and 2–3. For example, 00 03 01
// 02 gives type 3 and block 258. Under four bytes, both must read as zero.
void check_header(std::span<const std::uint8_t> datagram) {
    const DatagramHeader header = read_header(datagram);
    if (datagram.size() < 4) {
        if (header.type != 0 || header.block != 0) std::abort();
        return;
    }
    if (header.type != (datagram[0] << 8 | datagram[1]) || header.block != (datagram[2] << 8 | datagram[3]))
        std::abort();
}

// A datagram for another block, or of any type other than ACK, NAK or DATA, must give
// Answer::none. Otherwise ACK must map to ack and NAK to nak, while DATA may give any answer
// except those two.
void check_answer(std::span<const std::uint8_t> datagram, std::uint16_t block) {
    const DatagramHeader header = read_header(datagram);
    const Answer answer = answer_to(header, block);
    if (header.block != block || (header.type != k_type_ack && header.type != k_type_nak && header.type != k_type_data)) {
        if (answer != Answer::none) std::abort();
        return;
    }
    if ((answer == Answer::ack) != (header.type == k_type_ack) || (answer == Answer::nak) != (header.type == k_type_nak))
        std::abort();
}

void check_payload(std::span<const std::uint8_t> datagram) {
    // Static so the buffer keeps the previous datagram's contents. The 12345 sentinel then exposes
    // any take_reply path that leaves the length unset.
    static ReplyBuffer reply;
    reply.length = 12345;  // a stale length must never survive
    take_reply(datagram, reply);
    // The expected length is everything after the header, cut at capacity. A datagram holding the
    // header plus 10 bytes must give length 10, and one no longer than the header must give 0.
    const std::size_t payload = datagram.size() > k_reply_header_bytes ? datagram.size() - k_reply_header_bytes : 0;
    if (reply.length != std::min(payload, k_reply_capacity)) std::abort();
    if (!std::equal(reply.payload().begin(), reply.payload().end(), datagram.begin() + k_reply_header_bytes))
        std::abort();
}

// Slot 0 is never written. Room is one less than the table size, capped at k_max_discovered. With
// the three-slot table and five entries, exactly 2 records must be filled; an empty table has room
// 0.
void check_table(const DiscoveryReplies& replies, std::span<DeviceInformation> table, const DeviceInformation& slot0) {
    const int filled = fill_discovery_table(replies, table);
    const std::size_t room = table.empty() ? 0 : std::min<std::size_t>(table.size() - 1, k_max_discovered);
    if (filled < 0 || static_cast<std::size_t>(filled) != std::min(replies.entries.size(), room)) std::abort();
    if (replies.entries.size() > replies.reply_senders.size()) std::abort();
    if (!table.empty() && !(table[0] == slot0)) std::abort();
    // Each filled record must name a sender that actually replied, with its texts kept within the
    // short-text capacity.
    for (int i = 1; i <= filled; ++i) {
        const DeviceInformation& record = table[static_cast<std::size_t>(i)];
        if (!replies.reply_senders.contains(record.ip_address)) std::abort();
        if (record.device_name.size() > k_short_text_capacity || record.tail.size() > k_short_text_capacity)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    DiscoveryReplies replies;
    // Each round takes a sender, a datagram of at most k_max_received_bytes and an awaited block
    // number. It runs the per-datagram checks and then feeds the datagram to discovery.
    while (input.remaining_bytes() > 0) {
        const char* sender = k_senders[input.ConsumeIntegralInRange<std::size_t>(0, k_senders.size() - 1)];
        const std::string bytes = input.ConsumeRandomLengthString(k_max_received_bytes);
        const std::span<const std::uint8_t> datagram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        check_header(datagram);
        check_answer(datagram, input.ConsumeIntegral<std::uint16_t>());
        check_payload(datagram);

        const std::size_t before = replies.entries.size();
        std::string entry;
        const DiscoveryDatagram kind = add_discovery_datagram(replies, sender, datagram, entry);
        // A new reply adds at most one entry. Its text is bounded by the sender's name, one more
        // byte, and 249 bytes.
        if (kind == DiscoveryDatagram::reply && replies.entries.size() > before + 1) std::abort();
        if ((kind == DiscoveryDatagram::reply || kind == DiscoveryDatagram::duplicate_reply) &&
            entry.size() > std::string(sender).size() + 1 + 249)
            std::abort();
    }

    // Static because the table is large. fill() clears every record from the previous run before
    // slot 0 is set.
    static std::array<DeviceInformation, k_max_discovered + 1> whole;
    whole.fill(DeviceInformation{});
    DeviceInformation slot0;
    slot0.device_name = "slot 0 stays";
    whole[0] = slot0;
    // Three table sizes are checked: full, small (room 2, so filling stops early), and empty (room
    // 0, so nothing may be filled).
    check_table(replies, whole, slot0);
    std::array<DeviceInformation, 3> small{};
    small[0] = slot0;
    check_table(replies, small, slot0);
    check_table(replies, {}, slot0);
    return 0;
}
