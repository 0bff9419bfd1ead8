// SPDX-License-Identifier: MIT
// The device command set against a scripted device exchange: what goes on
// the wire for each command, and how replies and failed links are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "device/command_set.h"
#include "device/interface_requests.h"
#include "link/link_fakes.h"

namespace {

namespace commands = kestrel::device::commands;
namespace link = kestrel::link;
using kestrel::testing::Bytes;
using ::testing::ElementsAreArray;

// Appends 0xEE, the acknowledgement byte that the command set expects after a reply's payload;
// without it the link fails.
Bytes acknowledged(Bytes payload) {
    payload.push_back(0xEE);
    return payload;
}

// Commands are sent to a scripted exchange instead of a socket. connection_ records each request
// and returns whatever its responder or replies give back.
class CommandSet : public kestrel::testing::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        use_kestrel_link();
    }
    // Every exchange gets this reply.
    void answer(Bytes reply) {
        // The reply is captured by value, so each exchange gets its own copy.
        connection_.responder = [reply](const Bytes&) { return std::optional<Bytes>(reply); };
    }
    // Expects exactly one recorded exchange; .at throws if there is none.
    const Bytes& only_request() {
        EXPECT_EQ(connection_.exchanges.size(), 1u);
        return connection_.exchanges.at(0).request;
    }

    commands::DynamicStatus dynamic_status_;  // of this connection's last dynamic read
};

struct EncodingCase {
    const char* name;
    std::function<void()> call;
    Bytes request;
    std::uint32_t time_out_ms;
};

TEST_F(CommandSet, EachCommandGoesOnTheLinkChannelBigEndianWithItsTimeOut) {
    const std::array<std::uint8_t, 8> code{1, 2, 3, 4, 5, 6, 7, 8};
    // The read buffer's size sets the length field: 200 goes out as the single byte 0xC8, and 300
    // as the two bytes 0x01, 0x2C.
    std::vector<std::uint8_t> read_200(200), read_300(300);
    const std::vector<EncodingCase> cases = {
        {"count internal", [this] { commands::count_internal_images(link_); }, {27}, 5000},
        {"count external", [this] { commands::count_external_images(link_); }, {102}, 5000},
        {"select", [this] { commands::select_image(link_, 3); }, {28, 3}, 3000},
        {"describe", [this] { commands::image_description(link_, 2); }, {50, 2}, 3000},
        {"start", [this] { commands::start_selected_image(link_); }, {65}, 5000},
        {"status", [this] { commands::execution_busy(link_); }, {95}, 5000},
        {"error code", [this] { commands::last_error_code(link_); }, {51}, 5000},
        {"error address", [this] { commands::last_error_address(link_); }, {56}, 5000},
        {"power", [this] { commands::toggle_target_power(link_); }, {20}, 5000},
        {"security code", [&] { commands::set_active_security_code(link_, code); }, {21, 1, 2, 3, 4, 5, 6, 7, 8}, 5000},
        {"feature set", [this] { commands::special_feature_set(link_, 0x1234, 0x0506); }, {152, 0x12, 0x34, 0x05, 0x06}, 5000},
        {"feature query", [this] { commands::special_feature_query(link_); }, {153}, 5000},
        {"memory variant", [this] { commands::internal_memory_total_kb(link_); }, {11}, 3000},
        {"dynamic program",
         [this] {
             // The three data bytes follow the command byte 93 and the big-endian address 01 02 03
             // 04.
             const std::uint8_t data[] = {9, 8, 7};
             commands::dynamic_program(link_, 0x01020304, data);
         },
         {93, 1, 2, 3, 4, 9, 8, 7},
         3000},
        {"dynamic read of 200", [&] { commands::dynamic_read(link_, 0xA0B0C0D0, read_200, dynamic_status_); },
         {46, 0xA0, 0xB0, 0xC0, 0xD0, 0xC8}, 5000},
        {"dynamic read of 300", [&] { commands::dynamic_read(link_, 0x00000010, read_300, dynamic_status_); },
         {46, 0, 0, 0, 0x10, 0x01, 0x2C}, 5000},
    };
    // Enough zeros for the longest reply; the ack byte last.
    answer(acknowledged(Bytes(310, 0)));
    // Each case starts with no exchanges and a good link, since an earlier case may have failed
    // it. It must then make one exchange on channel 24 whose time-out is the command's own, such
    // as 5000, plus k_exchange_allowance_ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_.exchanges.clear();
        link_.set_HS_ERROR(link::k_link_good);
        c.call();
        ASSERT_EQ(connection_.exchanges.size(), 1u);
        EXPECT_THAT(connection_.exchanges[0].request, ElementsAreArray(c.request));
        EXPECT_EQ(connection_.exchanges[0].channel, 24);
        EXPECT_EQ(connection_.exchanges[0].time_out_ms, c.time_out_ms + link::k_exchange_allowance_ms);
    }
}

TEST_F(CommandSet, OddDynamicReadTakesItsLastByteFromTheHighHalf) {
    // The 3-byte read takes the words 0x1122 and 0x3399. Its last byte is 0x33, the high half of
    // the second word; 0x99 is dropped, and status 0x0000 means success.
    answer(acknowledged({0x11, 0x22, 0x33, 0x99, 0x00, 0x00}));
    std::vector<std::uint8_t> data(3, 0);
    EXPECT_TRUE(commands::dynamic_read(link_, 0x100, data, dynamic_status_));
    EXPECT_THAT(data, ElementsAreArray({0x11, 0x22, 0x33}));
    // Nothing is left unread, the acknowledgement byte included.
    EXPECT_EQ(link_.reply_pending(), 0u);
}

struct StatusCase {
    std::uint16_t status;
    bool address_follows;
};

TEST_F(CommandSet, DynamicStatusDecidesWhetherAnErrorAddressFollows) {
    const std::vector<StatusCase> cases = {
        {0x0000, false}, {0x7005, false}, {0x7007, true}, {0x7008, true}, {0x700F, false},
        {0x0105, true},  {0x0102, false}, {0x00FF, false}, {0x1203, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        connection_.exchanges.clear();
        link_.set_HS_ERROR(link::k_link_good);
        // The reply holds two data bytes, then the big-endian status word, then a four-byte error
        // address only when the status calls for one.
        Bytes reply = {0xAB, 0xCD, static_cast<std::uint8_t>(c.status >> 8), static_cast<std::uint8_t>(c.status)};
        if (c.address_follows) reply.insert(reply.end(), {0x00, 0x12, 0x34, 0x56});
        answer(acknowledged(reply));
        std::vector<std::uint8_t> data(2);
        // Only status 0 counts as success.
        EXPECT_EQ(commands::dynamic_read(link_, 0, data, dynamic_status_), c.status == 0);
        EXPECT_EQ(commands::dynamic_status_has_address(c.status), c.address_follows);
        // Exactly the reply's bytes were taken: no address read that was not
        // there (that fails the link), none left behind.
        EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
        EXPECT_EQ(link_.reply_pending(), 0u);
        EXPECT_EQ(dynamic_status_.status, c.status);
        if (c.address_follows) {
            EXPECT_EQ(dynamic_status_.error_address, 0x00123456u);
        }
    }
}

TEST_F(CommandSet, DynamicReadOverAFailingLinkIsNoSuccess) {
    // The reply ends before the status word: zeros must not read as "status 0".
    answer(acknowledged({0x11, 0x22}));
    std::vector<std::uint8_t> data(2);
    EXPECT_FALSE(commands::dynamic_read(link_, 0, data, dynamic_status_));
    // A status that could not be read is reported as k_unreadable_word, not as 0.
    EXPECT_EQ(dynamic_status_.status, commands::k_unreadable_word);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
}

TEST_F(CommandSet, EmptyAndOversizedDynamicRequestsSendNothing) {
    answer(acknowledged({0, 0}));
    std::vector<std::uint8_t> none;
    // Reads of 70000 bytes, and programs of k_max_request_bytes of data before the command and
    // address bytes are added, are refused before anything is sent.
    std::vector<std::uint8_t> too_long_read(70000);
    std::vector<std::uint8_t> too_long_program(link::k_max_request_bytes);
    EXPECT_FALSE(commands::dynamic_read(link_, 0, none, dynamic_status_));
    EXPECT_FALSE(commands::dynamic_program(link_, 0, none));
    EXPECT_FALSE(commands::dynamic_read(link_, 0, too_long_read, dynamic_status_));
    EXPECT_FALSE(commands::dynamic_program(link_, 0, too_long_program));
    EXPECT_TRUE(connection_.exchanges.empty());
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

TEST_F(CommandSet, InternalMemoryFollowsTheLowByteOfCommand11) {
    // Only the low byte counts: 1 gives 7103 and 0 gives 3007, whatever the high byte; 2 gives 0.
    const std::vector<std::pair<Bytes, std::uint32_t>> cases = {
        {{0x00, 0x01}, 7103}, {{0x00, 0x00}, 3007}, {{0x00, 0x02}, 0}, {{0x01, 0x01}, 7103}, {{0x01, 0x00}, 3007},
    };
    for (const auto& [word, kb] : cases) {
        SCOPED_TRACE(kb);
        answer(acknowledged(word));
        EXPECT_EQ(commands::internal_memory_total_kb(link_), kb);
    }
    // Zeros read from a failed link would otherwise pass for the small memory.
    answer(acknowledged({}));
    // An empty acknowledged reply fails the link, and the result is 0 rather than 3007.
    EXPECT_EQ(commands::internal_memory_total_kb(link_), 0u);
}

TEST_F(CommandSet, ExecutionStatusIsBusyOnFFOrOneOrAFailedLink) {
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{0x00, 0xFF}, true}, {{0x00, 0x01}, true}, {{0x00, 0x00}, false}, {{0x01, 0x00}, false}, {{0xFF, 0x02}, false},
    };
    for (const auto& [word, busy] : cases) {
        answer(acknowledged(word));
        EXPECT_EQ(commands::execution_busy(link_), busy);
    }
    answer(Bytes{0x00});  // no acknowledgement
    // Without an acknowledgement the link fails and the status reads as busy, so a poll loop never
    // takes a failure for a finished run.
    EXPECT_TRUE(commands::execution_busy(link_));
}

TEST_F(CommandSet, ErrorCodeAndAddressAreBigEndian) {
    answer(acknowledged({0x12, 0x34}));
    EXPECT_EQ(commands::last_error_code(link_), 0x1234);
    answer(acknowledged({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(commands::last_error_address(link_), 0x12345678u);
}

// Over an already failed link, each command returns its sentinel (0xEEEE, 0xEEEEEEEE, 0, false,
// busy or an empty string) without any exchange.
TEST_F(CommandSet, AfterALinkFailureSentinelsComeWithoutTransmission) {
    answer(acknowledged({0x00, 0x00, 0x00, 0x00}));
    link_.set_HS_ERROR(link::k_link_failed);
    EXPECT_EQ(commands::last_error_code(link_), 0xEEEE);
    EXPECT_EQ(commands::last_error_address(link_), 0xEEEEEEEEu);
    EXPECT_EQ(commands::count_internal_images(link_), 0);
    EXPECT_FALSE(commands::select_image(link_, 1));
    EXPECT_TRUE(commands::execution_busy(link_));
    EXPECT_EQ(commands::image_description(link_, 1), "");
    EXPECT_TRUE(connection_.exchanges.empty());
}

TEST_F(CommandSet, AFailureDuringTheCommandGivesTheSentinelsToo) {
    // An empty optional means the exchange got no reply at all.
    connection_.responder = [](const Bytes&) { return std::optional<Bytes>(); };
    EXPECT_EQ(commands::last_error_code(link_), 0xEEEE);
    link_.set_HS_ERROR(link::k_link_good);
    answer(acknowledged({0x12, 0x34}));  // one word where two are needed
    EXPECT_EQ(commands::last_error_address(link_), 0xEEEEEEEEu);
}

TEST_F(CommandSet, DescriptionIsTheWholeReply) {
    answer(acknowledged({'B', 'o', 'o', 't', ' ', 'v', '2'}));
    // The description is the whole payload before the acknowledgement byte; an empty payload gives
    // an empty string and leaves the link good.
    EXPECT_EQ(commands::image_description(link_, 1), "Boot v2");
    answer(acknowledged({}));
    EXPECT_EQ(commands::image_description(link_, 9), "");
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

TEST_F(CommandSet, StartSendsNothingAfterAFailedSelect) {
    connection_.replies = {Bytes{0x00}};  // select answered without acknowledgement
    EXPECT_FALSE(commands::start_image(link_, 4));
    // Only the select request (28, 4) went out; the start (65) was never sent.
    EXPECT_EQ(only_request(), (Bytes{28, 4}));

    link_.set_HS_ERROR(link::k_link_good);
    connection_.exchanges.clear();
    answer(acknowledged({}));
    // An acknowledged select is followed by the start as a second exchange.
    EXPECT_TRUE(commands::start_image(link_, 4));
    ASSERT_EQ(connection_.exchanges.size(), 2u);
    EXPECT_EQ(connection_.exchanges[1].request, Bytes{65});
}

TEST_F(CommandSet, CountsAndFeatureQueryReadTheLowByte) {
    // The word 0x0103 counts as 3, because only the low byte is read.
    answer(acknowledged({0x01, 0x03}));
    EXPECT_EQ(commands::count_internal_images(link_), 3);
    answer(acknowledged({0x00, 0x01}));
    EXPECT_TRUE(commands::special_feature_query(link_));
    answer(acknowledged({0x00, 0x02}));
    EXPECT_FALSE(commands::special_feature_query(link_));
}

TEST(CardInformation, FieldsSitAtTheirFixedPlaces) {
    // Layout: byte 0 is the presence flag and bytes 1 to 255 hold the label. From byte 256 come a
    // big-endian size (here 0x04000000) and a big-endian further value (here 7), which makes 264
    // bytes in all.
    Bytes reply(1 + 255 + 8, 0);
    reply[0] = 1;
    const std::string label = "SITE-A CARD";
    std::copy(label.begin(), label.end(), reply.begin() + 1);
    const Bytes tail = {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    std::copy(tail.begin(), tail.end(), reply.begin() + 256);
    const auto card = kestrel::device::parse_card_information(reply);
    EXPECT_TRUE(card.present);
    EXPECT_EQ(card.label, label);
    EXPECT_EQ(card.size_bytes, 0x04000000u);
    EXPECT_EQ(card.further, 7u);
}

TEST(CardInformation, AReplyTooShortToSplitReadsUnknown) {
    // Every length up to 259 is below the 264 bytes needed. The label falls back to "unknown" and
    // the size to 0, while presence still comes from byte 0 when there is one.
    for (std::size_t length : {0u, 1u, 100u, 259u}) {
        SCOPED_TRACE(length);
        Bytes reply(length, 'x');
        if (length > 0) reply[0] = 1;
        const auto card = kestrel::device::parse_card_information(reply);
        EXPECT_EQ(card.label, "unknown");
        EXPECT_EQ(card.size_bytes, 0u);
        EXPECT_EQ(card.present, length > 0);
    }
}

}  // namespace
