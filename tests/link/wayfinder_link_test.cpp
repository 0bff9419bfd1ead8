// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_protocol.h"
#include "link_fakes.h"

namespace {

using namespace kestrel;
using namespace kestrel::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts on an FTDI port; tests that need the other port class switch with
// use_wayfinder_link.
class WayfinderLink : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        use_wayfinder_link(link::PortClass::ftdi);
        // Every clock read moves time on by 1 ms, so busy polls end by themselves.
        FakeCounter::step = 1'000;
    }

    // Drops the four header bytes 0xAA, 0x55 and the two-byte payload count.
    static Bytes payload_of(const RecordedFrame& frame) { return Bytes(frame.frame.begin() + 4, frame.frame.end()); }
};

// The frame bytes are the same for both port classes. The reply time-out is the 5000 ms default
// plus 100 ms, a smaller margin than the Kestrel link's 225.
TEST_F(WayfinderLink, CommandIsFramedWithItsPayloadCountForEitherPortClass) {
    for (const link::PortClass port_class : {link::PortClass::ftdi, link::PortClass::windriver}) {
        SCOPED_TRACE(static_cast<int>(port_class));
        port_.frames.clear();
        use_wayfinder_link(port_class);
        port_.replies.push_back(Bytes{0xEE});
        queue({7, 162});
        link_.send_final_byte(1);

        ASSERT_EQ(port_.frames.size(), 1u);
        EXPECT_THAT(port_.frames[0].frame, ElementsAre(0xAA, 0x55, 0x00, 0x03, 0x07, 0xA2, 0x01));
        EXPECT_THAT(payload_of(port_.frames[0]), ElementsAre(0x07, 0xA2, 0x01));
        EXPECT_EQ(port_.frames[0].reply_time_out_ms, 5000u + 100u);
        EXPECT_TRUE(port_.frames[0].response_expected);
        EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    }
}

// 299 queued bytes plus the final one make 300 = 0x012C, sent high byte first. The frame is 4 +
// 300 = 304 bytes.
TEST_F(WayfinderLink, PayloadCountUsesBothHeaderBytes) {
    port_.replies.push_back(Bytes{0xEE});
    for (int i = 0; i < 299; ++i) link_.queue_byte(static_cast<std::uint8_t>(i));
    link_.send_final_byte(0x55);
    ASSERT_EQ(port_.frames.size(), 1u);
    ASSERT_EQ(port_.frames[0].frame.size(), 304u);
    EXPECT_EQ(port_.frames[0].frame[2], 0x01);
    EXPECT_EQ(port_.frames[0].frame[3], 0x2C);
    EXPECT_EQ(port_.frames[0].frame.back(), 0x55);
}

// The 0xEE acknowledgement is consumed by the send, leaving three bytes. read_word takes two of
// them high byte first and keeps the result in the word register.
TEST_F(WayfinderLink, ReplyFollowsTheAcknowledgementOnThePort) {
    port_.replies.push_back(Bytes{0xEE, 0x12, 0x34, 0x56});
    queue({4, 0});
    link_.send_final_byte(2);
    EXPECT_EQ(link_.reply_pending(), 3u);
    EXPECT_EQ(link_.read_word(), 0x1234);
    EXPECT_EQ(link_.word_register(), 0x1234u);
    EXPECT_EQ(link_.read_byte(), 0x56);
    EXPECT_EQ(link_.reply_pending(), 0u);
    EXPECT_TRUE(link_.check_link());
}

// All three stale bytes, including a stray 0xEE, are cleared before the write. Only the 0xEE sent
// after the command counts as acknowledgement, and a single warning line is traced.
TEST_F(WayfinderLink, StaleBytesAreDiscardedBeforeTheCommandGoesOut) {
    port_.incoming = {0x01, 0xEE, 0x03};
    port_.replies.push_back(Bytes{0xEE, 0x42});
    start_trace();
    link_.send_final_byte(9);
    EXPECT_THAT(port_.unread_at_write, ElementsAre(0u));
    EXPECT_EQ(link_.read_byte(), 0x42);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_THAT(traced_lines(), ElementsAre(" : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!"));
}

TEST_F(WayfinderLink, MissingOrWrongAcknowledgementFailsTheLink) {
    const std::string wrong_ack = "(HS_ERROR=0!!!) ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0";
    struct Case {
        const char* name;
        link::PortClass port_class;
        std::optional<Bytes> reply;  // nullopt: nothing comes back
        bool port_error;
        bool write_fails;
        std::uint32_t time_out_ms;
        std::vector<std::string> trace;
        // Upper bound on the simulated wait in microseconds; the check adds 10 ms of slack for the
        // 1 ms clock steps.
        std::uint64_t most_waited_us;
    };
    const Case cases[] = {
        {"wrong byte", link::PortClass::ftdi, Bytes{0x00}, false, false, 5000, {wrong_ack}, 0},
        // The wait for the first byte is one second; a shorter send time-out has passed by then.
        {"silent, short time-out", link::PortClass::ftdi, std::nullopt, false, false, 500, {}, 1'010'000},
        // A longer one leaves it to the port's own read time-out, which finds nothing.
        {"silent, long time-out", link::PortClass::ftdi, std::nullopt, false, false, 5000, {wrong_ack}, 1'010'000},
        {"port error", link::PortClass::ftdi, std::nullopt, true, false, 5000, {}, 0},
        {"port error with a byte waiting", link::PortClass::ftdi, Bytes{0xEE}, true, false, 5000, {}, 0},
        // The WinDriver reply transfer has ended before the write returns: no wait.
        {"WinDriver silent", link::PortClass::windriver, std::nullopt, false, false, 5000, {wrong_ack}, 0},
        {"write failed", link::PortClass::ftdi, Bytes{0xEE}, false, true, 5000, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure persists on the link, so each case starts from a good state.
        link_.set_HS_ERROR(link::k_link_good);
        use_wayfinder_link(c.port_class);
        // Leftovers from the previous case would be drained as stale bytes and could change the
        // trace.
        port_.incoming.clear();
        port_.error = c.port_error;
        port_.write_fails = c.write_fails;
        if (c.reply) port_.replies.push_back(*c.reply);

        start_trace();
        const std::int64_t before = FakeCounter::now;
        link_.send_final_byte(1, c.time_out_ms);
        const auto waited = static_cast<std::uint64_t>(FakeCounter::now - before);
        EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
        EXPECT_EQ(traced_lines(), c.trace);
        EXPECT_LE(waited, c.most_waited_us + 10'000);
        // Cases that fail before reading leave their reply queued; clearing it keeps it from
        // reaching the next case.
        port_.replies.clear();
    }
}

// The acknowledgement arrives 300 ms after the send starts. With 1 ms per clock read, it is taken
// within 10 ms of arriving rather than after a fixed wait.
TEST_F(WayfinderLink, LateAcknowledgementIsTakenAsSoonAsItArrives) {
    port_.late = {0xEE, 0x07};
    port_.late_at = FakeCounter::now + 300'000;
    link_.send_final_byte(1);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_GE(FakeCounter::now, port_.late_at);
    EXPECT_LT(FakeCounter::now, port_.late_at + 10'000);
    EXPECT_EQ(link_.read_byte(), 0x07);
}

// With no response expected, the send neither waits for nor checks 0xEE. The 0x11 stays unread and
// the link stays good.
TEST_F(WayfinderLink, WithoutResponseExpectedTheSendOnlyWrites) {
    link_.set_response_expected(false);
    port_.replies.push_back(Bytes{0x11});
    link_.send_final_byte(3);
    ASSERT_EQ(port_.frames.size(), 1u);
    EXPECT_FALSE(port_.frames[0].response_expected);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_EQ(link_.reply_pending(), 1u) << "the byte is left for the caller";
}

// Both reads wait at least one second and less than 1.01 s before giving up. Each returns 0,
// clears the word register and fails the link, but only the byte read traces a line.
TEST_F(WayfinderLink, ReadsThatFindTooFewBytesFailAfterOneSecond) {
    struct Case {
        const char* name;
        Bytes waiting;
        bool word;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"byte, nothing there", {}, false, {"(HS_ERROR=0!!!) : ERROR HS_ERROR=0 (100)"}},
        {"word, one byte there", {0x12}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_.set_HS_ERROR(link::k_link_good);
        port_.incoming.assign(c.waiting.begin(), c.waiting.end());
        start_trace();
        const std::int64_t before = FakeCounter::now;
        const std::uint32_t value = c.word ? link_.read_word() : link_.read_byte();
        const std::int64_t waited = FakeCounter::now - before;
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(link_.word_register(), 0u);
        EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
        EXPECT_GE(waited, 1'000'000);
        EXPECT_LT(waited, 1'010'000);
        EXPECT_EQ(traced_lines(), c.trace);
    }
}

// The port error surfaces as a CommandException through the link check, after the recovery line is
// traced.
TEST_F(WayfinderLink, PortErrorDuringAReadRaisesThroughTheLinkCheck) {
    port_.error = true;
    start_trace();
    EXPECT_THROW(link_.read_word(), link::CommandException);
    EXPECT_THAT(traced_lines(), ElementsAre("HS_GOOD: An ERROR has occured. Will Attempt to recover."));
}

// check_link asks the port itself, so a port error raises even while HS_ERROR still reads good.
TEST_F(WayfinderLink, CheckLinkFailsOnAPortErrorEvenWhileTheStatusIsGood) {
    EXPECT_TRUE(link_.check_link());
    port_.error = true;
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_THROW(link_.check_link(), link::CommandException);
}

// Three bytes are waiting, yet a failed link reports none.
TEST_F(WayfinderLink, ReplyPendingIsZeroWhileTheLinkHasFailed) {
    port_.incoming = {1, 2, 3};
    EXPECT_EQ(link_.reply_pending(), 3u);
    link_.set_HS_ERROR(link::k_link_failed);
    EXPECT_EQ(link_.reply_pending(), 0u);
}

// The 16-bit address goes high byte first after command byte 4, then final byte 2. This send uses
// 1250 ms plus the 100 ms margin instead of the 5000 ms default.
TEST_F(WayfinderLink, CableWordIsReadWithAShortSend) {
    port_.replies.push_back(Bytes{0xEE, 0xAB, 0xCD});
    start_trace();
    EXPECT_EQ(link_.READ_CABLE_WORD(0x1234), 0xABCD);
    ASSERT_EQ(port_.frames.size(), 1u);
    EXPECT_THAT(port_.frames[0].frame, ElementsAre(0xAA, 0x55, 0x00, 0x04, 0x04, 0x12, 0x34, 0x02));
    EXPECT_EQ(port_.frames[0].reply_time_out_ms, 1250u + 100u);
    EXPECT_THAT(traced_lines(), ElementsAre("READ_CABLE_WORD(00001234)", "Result = $ABCD"));
}

// No reply is queued, so the WinDriver transfer finds no 0xEE.
TEST_F(WayfinderLink, CableWordRaisesWhenTheProbeDoesNotAnswer) {
    use_wayfinder_link(link::PortClass::windriver);
    EXPECT_THROW(link_.READ_CABLE_WORD(0x0010), link::CommandException);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
}

// Only the low byte 0x05 of 0x105 is framed, while shift_speed still returns the full 0x105.
TEST_F(WayfinderLink, ShiftSpeedIsALinkCommandWithItsLowByte) {
    port_.replies.push_back(Bytes{0xEE});
    start_trace();
    link_.set_shift_speed(0x105);
    ASSERT_EQ(port_.frames.size(), 1u);
    EXPECT_THAT(port_.frames[0].frame, ElementsAre(0xAA, 0x55, 0x00, 0x03, 0x07, 0x0A, 0x05));
    EXPECT_EQ(port_.frames[0].reply_time_out_ms, 1250u + 100u);
    EXPECT_EQ(link_.shift_speed(), 0x105);
    EXPECT_THAT(traced_lines(), ElementsAre("set_wayfinder_hw_shift_speed(05)"));
}

// With no port, the send fails the link, nothing reads as pending and check_link raises.
TEST_F(WayfinderLink, WithoutAnAttachedPortEverySendFails) {
    link_.attach_wayfinder_port(nullptr);
    link_.send_final_byte(1);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
    EXPECT_EQ(link_.reply_pending(), 0u);
    EXPECT_THROW(link_.check_link(), link::CommandException);
}

// A link already marked failed writes no frame at all.
TEST_F(WayfinderLink, FailedLinkSendsNothing) {
    link_.set_HS_ERROR(link::k_link_failed);
    queue({7, 144});
    link_.send_final_byte(1);
    EXPECT_THAT(port_.frames, IsEmpty());
}

// One byte past k_max_request_bytes is queued before the final byte, so the request is over the
// limit.
TEST_F(WayfinderLink, OverlongRequestFailsTheLinkInsteadOfOverrunning) {
    for (std::size_t i = 0; i <= link::k_max_request_bytes; ++i) link_.queue_byte(0x33);
    link_.send_final_byte(0);
    EXPECT_THAT(port_.frames, IsEmpty());
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
}

}  // namespace
