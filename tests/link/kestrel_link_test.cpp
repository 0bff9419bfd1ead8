// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_protocol.h"
#include "link_fakes.h"

namespace {

using namespace kestrel;
using namespace kestrel::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every test here runs on a Kestrel link whose exchanges go to the scripted connection_. It
// records each request, channel and time-out.
class KestrelLink : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        use_kestrel_link();
    }
};

// The queued bytes and the final byte leave as one request on k_link_channel, with a time-out of
// 5000 + 225 ms. The reply's first two bytes read back as one word, 0x12 then 0x34.
TEST_F(KestrelLink, RequestGoesWholeOnTheLinkChannelAndAWordComesBackBigEndian) {
    connection_.replies.push_back(Bytes{0x12, 0x34, 0xEE});
    queue({7, 162});
    link_.send_final_byte(1);

    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(7, 162, 1));
    EXPECT_EQ(connection_.exchanges[0].channel, link::k_link_channel);
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 5000u + 225u);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_EQ(link_.read_word(), 0x1234);
    EXPECT_EQ(link_.word_register(), 0x1234u);
    EXPECT_TRUE(link_.check_link());
}

// The trailing 0xEE is stripped, leaving two bytes. Reading a second word finds none: it returns
// 0, clears the word register and fails the link, so check_link then throws.
TEST_F(KestrelLink, AcknowledgementIsNotPartOfTheReplyAndReadingPastItFails) {
    connection_.replies.push_back(Bytes{0x01, 0x02, 0xEE});
    queue({50});
    link_.send_final_byte(1, 3000);

    EXPECT_EQ(link_.reply_length(), 2u);
    EXPECT_THAT(link_.reply_bytes(), ElementsAre(0x01, 0x02));
    EXPECT_EQ(link_.reply_pending(), 2u);
    EXPECT_EQ(link_.read_word(), 0x0102);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);

    EXPECT_EQ(link_.read_word(), 0);
    EXPECT_EQ(link_.word_register(), 0u);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
    EXPECT_THROW(link_.check_link(), link::CommandException);
}

// read_byte also loads the word register. Once all three bytes are consumed, another byte read
// returns 0 and fails the link.
TEST_F(KestrelLink, ByteReadsWalkThroughTheReplyAndAShortWordFails) {
    connection_.replies.push_back(Bytes{0xA1, 0xB2, 0xC3, 0xEE});
    link_.send_final_byte(9);
    EXPECT_EQ(link_.read_byte(), 0xA1);
    EXPECT_EQ(link_.word_register(), 0xA1u);
    EXPECT_EQ(link_.read_word(), 0xB2C3);
    EXPECT_EQ(link_.reply_pending(), 0u);
    EXPECT_EQ(link_.read_byte(), 0);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);

    // One byte left is not a word.
    link_.set_HS_ERROR(link::k_link_good);
    connection_.replies.push_back(Bytes{0x55, 0xEE});
    link_.send_final_byte(9);
    EXPECT_EQ(link_.read_word(), 0);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
}

// A reply counts only when its last byte is 0xEE. A missing or misplaced acknowledgement and an
// empty reply share one trace text, and a failed exchange has its own. Either way the previous
// reply is discarded.
TEST_F(KestrelLink, FailedRepliesDropTheLinkWithTheirTraceTexts) {
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        const char* trace;
    };
    const Case cases[] = {
        {"last byte 0x00 after an earlier 0xEE", Bytes{0xEE, 0x12, 0x00}, "(HS_ERROR=0!!!) ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0"},
        {"acknowledgement inside the payload only", Bytes{0x01, 0xEE, 0x02}, "(HS_ERROR=0!!!) ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0"},
        {"empty reply", Bytes{}, "(HS_ERROR=0!!!) ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0"},
        {"exchange failed", std::nullopt, "(HS_ERROR=0!!!) ERROR RECEIVING RESPONSE FROM HARDWARE : HS_ERROR := 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_.set_HS_ERROR(link::k_link_good);
        // A good reply first, so that a failure visibly discards it.
        connection_.replies.push_back(Bytes{0x77, 0xEE});
        link_.send_final_byte(1);
        ASSERT_EQ(link_.reply_length(), 1u);

        start_trace();
        connection_.replies.push_back(c.reply);
        queue({3, 4});
        link_.send_final_byte(5);
        EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
        EXPECT_EQ(link_.reply_length(), 0u);
        EXPECT_THAT(traced_lines(), ElementsAre(c.trace));

        // The failed request is gone: the next one after recovery goes alone.
        link_.set_HS_ERROR(link::k_link_good);
        connection_.replies.push_back(Bytes{0xEE});
        link_.send_final_byte(6);
        EXPECT_THAT(connection_.exchanges.back().request, ElementsAre(6));
    }
}

// On a failed link, sends and reads do nothing: no exchange goes out, reads give 0, and the trace
// shows exactly these two lines.
TEST_F(KestrelLink, FailedLinkIsInertUntilMadeGoodAgain) {
    link_.set_HS_ERROR(link::k_link_failed);
    start_trace();
    queue({7, 144});
    link_.send_final_byte(1);
    EXPECT_THAT(connection_.exchanges, IsEmpty());
    EXPECT_EQ(link_.read_word(), 0);
    EXPECT_EQ(link_.read_byte(), 0);
    EXPECT_EQ(link_.reply_pending(), 0u);
    EXPECT_THAT(traced_lines(), ElementsAre("(HS_ERROR=0!!!) : RECV16 ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!",
                                            "(HS_ERROR=0!!!) : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));

    // What identification does when it makes the link good again.
    link_.set_HS_ERROR(link::k_link_good);
    link_.reset_request_buffers();
    connection_.replies.push_back(Bytes{0xEE});
    queue({0x0B});
    link_.send_final_byte(0x0C);
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(0x0B, 0x0C));
}

// Short sends wait 5000 ms over Ethernet and 1250 ms otherwise, each plus the 225 seen on every
// exchange here.
TEST_F(KestrelLink, ShortSendWaitsLongerOverEthernet) {
    struct Case {
        bool over_ethernet;
        std::uint32_t exchange_time_out_ms;
    };
    for (const Case c : {Case{true, 5000 + 225}, Case{false, 1250 + 225}}) {
        SCOPED_TRACE(c.over_ethernet ? "Ethernet" : "USB");
        connection_.exchanges.clear();
        use_kestrel_link(c.over_ethernet);
        connection_.replies.push_back(Bytes{0xEE});
        link_.send_final_byte_short(2);
        connection_.replies.push_back(Bytes{0xEE});
        link_.send_final_byte_on_channel_short(2, link::k_framework_channel, 0);
        ASSERT_EQ(connection_.exchanges.size(), 2u);
        EXPECT_EQ(connection_.exchanges[0].time_out_ms, c.exchange_time_out_ms);
        EXPECT_EQ(connection_.exchanges[1].time_out_ms, c.exchange_time_out_ms);
    }
}

// Channel, increment and time-out given to one send apply to it alone. 0xFE + 3 = 0x101 keeps only
// the low byte 0x01 and goes on the framework channel with 2000 + 225. The next send is back to
// the link channel and 0xFE.
TEST_F(KestrelLink, ChannelAndSecondByteIncrementHoldForOneSendOnly) {
    connection_.responder = [](const Bytes&) { return Bytes{0xEE}; };
    queue({7, 0xFE});
    link_.send_final_byte_on_channel(9, link::k_framework_channel, 3, 2000);
    queue({7, 0xFE});
    link_.send_final_byte(9);

    ASSERT_EQ(connection_.exchanges.size(), 2u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(7, 0x01, 9)) << "0xFE + 3 wraps";
    EXPECT_EQ(connection_.exchanges[0].channel, link::k_framework_channel);
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 2225u);
    EXPECT_THAT(connection_.exchanges[1].request, ElementsAre(7, 0xFE, 9));
    EXPECT_EQ(connection_.exchanges[1].channel, link::k_link_channel);
}

// With only one byte, the increment of 5 has nothing to raise. No time-out is given, so the
// default 5000 + 225 applies.
TEST_F(KestrelLink, OneByteRequestOnChannelHasNoSecondByteToRaise) {
    connection_.replies.push_back(Bytes{0xEE});
    link_.send_final_byte_on_channel(0x42, link::k_framework_channel, 5);
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(0x42));
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 5225u);
}

// The interface request's reply 0x99 does not replace the link reply. Reading resumes at 0x30, and
// the reply bytes are unchanged.
TEST_F(KestrelLink, ReplyStaysReadableAcrossAnInterfaceRequest) {
    connection_.replies.push_back(Bytes{0x10, 0x20, 0x30, 0x40, 0xEE});
    link_.send_final_byte(1);
    EXPECT_EQ(link_.read_word(), 0x1020);
    // An interface request in between (the shift speed here) brings its own reply.
    connection_.replies.push_back(Bytes{0x99});
    link_.set_shift_speed(3);
    EXPECT_EQ(link_.read_word(), 0x3040);
    EXPECT_THAT(link_.reply_bytes(), ElementsAre(0x10, 0x20, 0x30, 0x40));
}

// Shift speed goes out on channel 2 as three bytes. Its one-byte reply needs no 0xEE, and
// shift_speed returns the value set.
TEST_F(KestrelLink, ShiftSpeedIsAnInterfaceRequestOnTheStatusChannel) {
    connection_.replies.push_back(Bytes{0x00});
    link_.set_shift_speed(0x3FF);
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(0x1D, 0x1F, 0x1F));
    EXPECT_EQ(connection_.exchanges[0].channel, 2);
    EXPECT_EQ(link_.shift_speed(), 0x3FF);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

// The request is exactly 7, 144 with the default time-out, and one trace line records the call.
TEST_F(KestrelLink, SwitchToUpdatedFirmwareSendsSevenThenOneFortyFour) {
    connection_.replies.push_back(Bytes{0xEE});
    start_trace();
    link_.switch_to_updated_firmware();
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(7, 144));
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 5225u);
    EXPECT_THAT(traced_lines(), ElementsAre(")switch_to_updated_firmware"));
}

// READ_CABLE_WORD sends nothing on a Kestrel link, returns 0, and traces the address as eight hex
// digits. The link stays good.
TEST_F(KestrelLink, CableWordIsUnsupported) {
    start_trace();
    EXPECT_EQ(link_.READ_CABLE_WORD(0x1234), 0);
    EXPECT_THAT(connection_.exchanges, IsEmpty());
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_THAT(traced_lines(),
                ElementsAre("READ_CABLE_WORD(00001234) - ERROR UNSUPPORTED!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"));
}

// On a good link check_link returns true. On a failed one it traces the recovery line behind the
// status prefix and throws a CommandException with an empty what().
TEST_F(KestrelLink, CheckLinkRaisesAnEmptyCommandExceptionWithPrefixedTrace) {
    EXPECT_TRUE(link_.check_link());
    link_.set_HS_ERROR(link::k_link_failed);
    start_trace();
    try {
        link_.check_link();
        FAIL() << "no exception";
    } catch (const link::CommandException& raised) {
        EXPECT_STREQ(raised.what(), "");
    }
    EXPECT_THAT(traced_lines(),
                ElementsAre("(HS_ERROR=0!!!)HS_GOOD: An ERROR has occured. Will Attempt to recover."));
}

// With no link kind, sends and reads are silent and HS_ERROR stays good, yet check_link still
// throws. So it checks more than the status word.
TEST_F(KestrelLink, NoLinkKindSendsNothingReadsZeroAndFailsTheCheck) {
    link_.set_kind(link::LinkKind::none);
    queue({1, 2});
    link_.send_final_byte(3);
    EXPECT_THAT(connection_.exchanges, IsEmpty());
    EXPECT_EQ(link_.read_word(), 0);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_THROW(link_.check_link(), link::CommandException);
}

// A request longer than k_max_request_bytes fails the link before any exchange. One byte fewer
// queued, plus the final byte, fills k_max_request_bytes exactly and goes out.
TEST_F(KestrelLink, OverlongRequestFailsTheLinkInsteadOfOverrunning) {
    start_trace();
    for (std::size_t i = 0; i < link::k_max_request_bytes + 10; ++i) link_.queue_byte(static_cast<std::uint8_t>(i));
    link_.send_final_byte(0);
    EXPECT_THAT(connection_.exchanges, IsEmpty());
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
    EXPECT_THAT(traced_lines(), ElementsAre("(HS_ERROR=0!!!) ERROR REQUEST TOO LONG : HS_ERROR := 0"));

    // The largest request that fits still goes, whole.
    link_.set_HS_ERROR(link::k_link_good);
    link_.reset_request_buffers();
    connection_.replies.push_back(Bytes{0xEE});
    for (std::size_t i = 0; i + 1 < link::k_max_request_bytes; ++i) link_.queue_byte(1);
    link_.send_final_byte(2);
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_EQ(connection_.exchanges[0].request.size(), link::k_max_request_bytes);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

// k_reply_capacity - 1 payload bytes plus the acknowledgement fill the reply buffer. All of them
// read back, and one read past the end returns 0 and fails the link.
TEST_F(KestrelLink, LongestReplyIsServedWhole) {
    Bytes reply(transport::k_reply_capacity - 1, 0x5A);
    reply.push_back(0xEE);
    connection_.replies.push_back(reply);
    link_.send_final_byte(1);
    EXPECT_EQ(link_.reply_length(), transport::k_reply_capacity - 1);
    for (std::size_t i = 0; i + 1 < transport::k_reply_capacity; ++i) ASSERT_EQ(link_.read_byte(), 0x5A) << i;
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_EQ(link_.read_byte(), 0);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
}

}  // namespace
