// SPDX-License-Identifier: MIT
#include "transport/ethernet_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/ethernet_discovery.h"
#include "transport/ethernet_transport.h"

namespace {

using namespace kestrel::transport;
using namespace kestrel::transport::ethernet;
using Bytes = std::vector<std::uint8_t>;

// Builds a reply datagram with the type and then the block, each big-endian. For example, type
// 0x0003 with block 0x1234 starts 00 03 12 34. The payload follows at k_reply_header_bytes, and
// any header bytes in between stay zero.
Bytes datagram(std::uint16_t type, std::uint16_t block, const std::string& payload = {}) {
    Bytes bytes(k_reply_header_bytes + payload.size(), 0);
    bytes[0] = static_cast<std::uint8_t>(type >> 8);
    bytes[1] = static_cast<std::uint8_t>(type);
    bytes[2] = static_cast<std::uint8_t>(block >> 8);
    bytes[3] = static_cast<std::uint8_t>(block);
    std::copy(payload.begin(), payload.end(), bytes.begin() + k_reply_header_bytes);
    return bytes;
}

// The awaited block is 0x1234. An ack, nak or data header for that block answers it; an older
// block, the resent-data type or the unknown type 0x0103 does not.
TEST(EthernetReplies, OnlyAnAckNakOrDataForTheAwaitedBlockAnswersIt) {
    struct Case {
        std::uint16_t type;
        std::uint16_t block;
        Answer expected;
    };
    const Case cases[] = {
        {k_type_ack, 0x1234, Answer::ack},   {k_type_nak, 0x1234, Answer::nak},
        {k_type_data, 0x1234, Answer::data}, {k_type_data, 0x1233, Answer::none},
        {k_type_data_resent, 0x1234, Answer::none}, {0x0103, 0x1234, Answer::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_to(read_header(datagram(c.type, c.block)), 0x1234), c.expected)
            << "type " << c.type << " block " << c.block;
    }
    // Three bytes hold no header at all.
    EXPECT_EQ(answer_to(read_header(Bytes{0, 3, 0}), 0), Answer::none);
}

// For one sender, the ack is reported but adds no entry. The first data reply is kept as
// "address:payload" in entry, and later data replies are duplicates. A short datagram or a nak is
// ignored.
TEST(EthernetReplies, DiscoveryKeepsTheFirstReplyOfEachSenderAndSkipsTheRest) {
    DiscoveryReplies replies;
    std::string entry;
    EXPECT_EQ(add_discovery_datagram(replies, "10.77.0.3", datagram(k_type_ack, 7), entry), DiscoveryDatagram::ack);
    EXPECT_EQ(add_discovery_datagram(replies, "10.77.0.3", datagram(k_type_data, 7, "K&X,1,first,"), entry),
              DiscoveryDatagram::reply);
    EXPECT_EQ(entry, "10.77.0.3:K&X,1,first,");
    EXPECT_EQ(add_discovery_datagram(replies, "10.77.0.3", datagram(k_type_data, 7, "K&X,1,second,"), entry),
              DiscoveryDatagram::duplicate_reply);
    EXPECT_EQ(add_discovery_datagram(replies, "10.77.0.4", Bytes{0, 3, 0}, entry), DiscoveryDatagram::ignored);
    EXPECT_EQ(add_discovery_datagram(replies, "10.77.0.4", datagram(k_type_nak, 7), entry), DiscoveryDatagram::ignored);

    // Slot 0 is never filled, so the array has one slot more than k_max_discovered.
    std::array<DeviceInformation, k_max_discovered + 1> table{};
    // Only the one kept data reply fills a slot, starting at index 1.
    ASSERT_EQ(fill_discovery_table(replies, table), 1);
    EXPECT_EQ(table[1].ip_address, "10.77.0.3");
    EXPECT_EQ(table[1].device_name, "first");
}

TEST(EthernetReplies, DiscoveryFillsNoMoreThanItsLimitOrTheTableAndLeavesSlotZero) {
    DiscoveryReplies replies;
    std::string entry;
    for (int host = 0; host < k_max_discovered + 5; ++host) {
        // Each host gets a distinct sender; for example, host 205 becomes 10.77.1.5.
        const std::string sender = "10.77." + std::to_string(host / 200) + "." + std::to_string(host % 200);
        add_discovery_datagram(replies, sender, datagram(k_type_data, 1, "K&X,1,p" + std::to_string(host)), entry);
    }
    std::array<DeviceInformation, k_max_discovered + 1> table{};
    table[0].device_name = "slot 0";
    // Filling stops at k_max_discovered, even though five more senders replied.
    EXPECT_EQ(fill_discovery_table(replies, table), k_max_discovered);
    EXPECT_EQ(table[0].device_name, "slot 0");

    std::array<DeviceInformation, 3> small{};
    // A table of 3 has only slots 1 and 2, so it takes 2 entries; an empty table takes none.
    EXPECT_EQ(fill_discovery_table(replies, small), 2);
    EXPECT_EQ(fill_discovery_table(replies, {}), 0);
}

}  // namespace
