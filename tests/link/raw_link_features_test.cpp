// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_protocol.h"
#include "link_fakes.h"

namespace {

using namespace kestrel;
using namespace kestrel::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seven consecutive feature codes, 0x58005555 to 0x5800555B; the refusal test further down checks
// that the next value, 0x5800555C, is rejected.
constexpr std::uint32_t k_link_test = 0x58005555;
constexpr std::uint32_t k_raw_queue = 0x58005556;
constexpr std::uint32_t k_raw_send = 0x58005557;
constexpr std::uint32_t k_raw_send_on_channel = 0x58005558;
constexpr std::uint32_t k_raw_read = 0x58005559;
constexpr std::uint32_t k_raw_check = 0x5800555A;
constexpr std::uint32_t k_raw_time_out = 0x5800555B;

// What a healthy probe answers to one link test block: the test bytes
// inverted in the 0xAA bits, framed by what each link adds around them.
Bytes test_block_reply(const Bytes& request, bool kestrel_link) {
    Bytes reply;
    if (kestrel_link) reply.push_back(0x00);  // the leading byte the Kestrel link skips
    // Skips the two leading request bytes and the final one, so a 1003-byte request gives 1000
    // reply bytes. For example, a request starting 7, 148, 3 gives a first reply byte of 3 ^ 0xAA
    // = 0xA9.
    for (std::size_t j = 2; j + 1 < request.size(); ++j) reply.push_back(static_cast<std::uint8_t>(request[j] ^ 0xAA));
    reply.push_back(0x00);                      // trailing byte
    // Either way the block reply is 1002 bytes. The Kestrel form is 0x00, 1000 bytes, 0x00. The
    // probe form is 1000 bytes, 0x00, 0x00.
    if (!kestrel_link) reply.push_back(0x00);   // and one more on the probe's own link
    return reply;
}

class RawLinkFeatures : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        use_kestrel_link();
    }

    // Every argument after the code defaults to zero or null, so each test passes only what its
    // feature reads.
    bool run(std::uint32_t code, std::uint32_t value1 = 0, std::int32_t value2 = 0, std::int32_t value3 = 0,
             void* reference1 = nullptr, void* reference2 = nullptr) {
        return link_.run_raw_link_feature(code, value1, value2, value3, reference1, reference2);
    }
};

TEST_F(RawLinkFeatures, LinkTestOverTheKestrelLinkSendsAThousandBlocksAndReportsBothRates) {
    // Kestrel-link replies here put 0xEE after the block bytes. The Wayfinder responder further
    // down puts it before them.
    connection_.responder = [](const Bytes& request) {
        Bytes reply = test_block_reply(request, true);
        reply.push_back(0xEE);
        // 1000 blocks of 1000 test bytes in 0.004 s gives 1'000'000 / 0.004 = 250'000'000 bytes
        // per second, which is 250'000 per thousand.
        FakeCounter::now += 4;  // each block takes 4 µs: 4000 µs for the test
        return reply;
    };
    std::int32_t bytes_per_second = -1;
    std::int32_t kilobytes_per_second = -1;
    EXPECT_TRUE(run(k_link_test, 0, 0, 0, &bytes_per_second, &kilobytes_per_second));

    // One exchange per block, and 1000 blocks in a run.
    ASSERT_EQ(connection_.exchanges.size(), 1000u);
    const Bytes& first = connection_.exchanges[0].request;
    // Two leading bytes, 1000 test bytes and one trailing zero.
    ASSERT_EQ(first.size(), 1003u);
    // Run 1, block 1, byte 1: 1 + 1 + 1.
    EXPECT_THAT(Bytes(first.begin(), first.begin() + 4), ElementsAre(7, 148, 3, 4));
    // Test byte 1000 of run 1, block 1 is 1 + 1 + 1000 = 1002, which keeps only its low byte as a
    // uint8_t: 234.
    EXPECT_EQ(first[1001], static_cast<std::uint8_t>(1 + 1 + 1000));
    EXPECT_EQ(first.back(), 0);
    // The send time-out defaults to 5000 ms, and the exchange waits 225 ms longer. The raw-queue
    // test shows the same margin on a 700 ms time-out.
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 5000u + 225u);
    // The last block starts at block + run + byte = 1002, which also wraps to 234.
    EXPECT_EQ(connection_.exchanges[999].request[2], static_cast<std::uint8_t>(1000 + 1 + 1));
    EXPECT_EQ(bytes_per_second, 250'000'000);
    EXPECT_EQ(kilobytes_per_second, 250'000);
    EXPECT_THAT(messages_, IsEmpty());

    // The second run counts on: its first byte is 1 + 2 + 1.
    connection_.exchanges.clear();
    // The run count is kept by the link between calls, so run 2, block 1, byte 1 is 1 + 2 + 1 = 4.
    EXPECT_TRUE(run(k_link_test));
    EXPECT_EQ(connection_.exchanges[0].request[2], 4);
}

TEST_F(RawLinkFeatures, LinkTestStopsAtTheFirstWrongByteAndNamesIt) {
    connection_.responder = [&](const Bytes& request) {
        Bytes reply = test_block_reply(request, true);
        // Run 1, block 2, byte 1 would be 0xA8 (4 ^ 0xAA): let byte 7 of block 2 go wrong.
        if (connection_.exchanges.size() == 2) reply[7] ^= 0x01;
        reply.push_back(0xEE);
        return reply;
    };
    std::int32_t failing_byte = 0;
    // On failure reference1 receives the failing byte's number; a null reference2 is accepted.
    EXPECT_FALSE(run(k_link_test, 0, 0, 0, &failing_byte, nullptr));
    EXPECT_EQ(failing_byte, 7);
    EXPECT_EQ(connection_.exchanges.size(), 2u);
    EXPECT_THAT(messages_, ElementsAre("Error block 2 byte 7"));
}

TEST_F(RawLinkFeatures, LinkTestExpectsTheInvertedByteOfTheFirstRun) {
    // Only the very first reply byte is checked here: 3 ^ 0xAA.
    connection_.responder = [](const Bytes&) { return Bytes{0x00, 0xA9, 0xEE}; };
    std::int32_t failing_byte = 0;
    EXPECT_FALSE(run(k_link_test, 0, 0, 0, &failing_byte, nullptr));
    EXPECT_EQ(failing_byte, 2) << "byte 1 matched, byte 2 was missing";
    EXPECT_THAT(messages_, ElementsAre("Error block 1 byte 2"));
}

TEST_F(RawLinkFeatures, LinkTestOverTheWayfinderLinkReadsTwoTrailingBytes) {
    // Wayfinder frames carry four header bytes before the payload, and 0xEE comes back first,
    // ahead of the block reply.
    use_wayfinder_link(link::PortClass::ftdi);
    port_.responder = [](const Bytes& frame) {
        Bytes reply{0xEE};
        // Strips the frame header so the helper sees the same request bytes as on the Kestrel
        // link.
        const Bytes payload(frame.begin() + 4, frame.end());
        const Bytes block = test_block_reply(payload, false);
        reply.insert(reply.end(), block.begin(), block.end());
        return reply;
    };
    std::int32_t rate = -1;
    EXPECT_TRUE(run(k_link_test, 0, 0, 0, &rate, nullptr));
    EXPECT_EQ(port_.frames.size(), 1000u);
    EXPECT_EQ(port_.frames[0].frame.size(), 4u + 1003u);
    // The reply was 0xEE, 1000 test bytes and two trailing bytes. All of them must be consumed so
    // the next block does not meet them as leftovers.
    EXPECT_EQ(link_.reply_pending(), 0u) << "every reply byte was taken, none left as stale";
    EXPECT_GT(rate, 0);
}

// The clock never moves here, so elapsed time is zero. The rates come out at the fixed caps
// checked below rather than dividing by zero.
TEST_F(RawLinkFeatures, LinkTestTooFastToMeasureStillGivesBoundedRates) {
    connection_.responder = [](const Bytes& request) {
        Bytes reply = test_block_reply(request, true);
        reply.push_back(0xEE);
        return reply;
    };
    std::int32_t bytes_per_second = 0;
    std::int32_t kilobytes_per_second = 0;
    EXPECT_TRUE(run(k_link_test, 0, 0, 0, &bytes_per_second, &kilobytes_per_second));
    EXPECT_EQ(bytes_per_second, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(kilobytes_per_second, 1'000'000'000);
}

// Only the low byte of each value is used: 0x107 queues 0x07 and 0x1FF sends 0xFF. The 700 ms raw
// time-out set first carries the 225 ms margin.
TEST_F(RawLinkFeatures, RawQueueSendAndReadWithTheRawTimeOut) {
    connection_.replies.push_back(Bytes{0x5A, 0xEE});
    EXPECT_EQ(link_.raw_send_time_out_ms(), 5000u);
    EXPECT_TRUE(run(k_raw_time_out, 700));
    EXPECT_TRUE(run(k_raw_queue, 0x107));
    EXPECT_TRUE(run(k_raw_send, 0x1FF));
    ASSERT_EQ(connection_.exchanges.size(), 1u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(0x07, 0xFF));
    EXPECT_EQ(connection_.exchanges[0].time_out_ms, 700u + 225u);

    std::uint8_t byte = 0;
    // The read takes 0x5A, the byte ahead of the 0xEE acknowledgement in the queued reply.
    EXPECT_TRUE(run(k_raw_read, 0, 0, 0, &byte));
    EXPECT_EQ(byte, 0x5A);
}

// value3 = 2 is added to the last queued byte (10 becomes 12) and value2 = 26 picks the channel.
// Both hold for that one send only: the next plain send goes out unchanged on channel 24.
TEST_F(RawLinkFeatures, RawSendOnChannelAppliesChannelAndIncrementOnce) {
    connection_.responder = [](const Bytes&) { return Bytes{0xEE}; };
    EXPECT_TRUE(run(k_raw_queue, 7));
    EXPECT_TRUE(run(k_raw_queue, 10));
    EXPECT_TRUE(run(k_raw_send_on_channel, 0x301, 26, 2));
    EXPECT_TRUE(run(k_raw_queue, 7));
    EXPECT_TRUE(run(k_raw_send, 1));
    ASSERT_EQ(connection_.exchanges.size(), 2u);
    EXPECT_THAT(connection_.exchanges[0].request, ElementsAre(7, 12, 1));
    EXPECT_EQ(connection_.exchanges[0].channel, 26);
    EXPECT_THAT(connection_.exchanges[1].request, ElementsAre(7, 1));
    EXPECT_EQ(connection_.exchanges[1].channel, 24);
}

// run returns true in both states; the link state goes only into the referenced byte, as 1 or 0.
TEST_F(RawLinkFeatures, CheckReportsTheLinkStateAsOneOrZero) {
    std::uint8_t good = 0xFF;
    EXPECT_TRUE(run(k_raw_check, 0, 0, 0, &good));
    EXPECT_EQ(good, 1);
    link_.set_HS_ERROR(link::k_link_failed);
    EXPECT_TRUE(run(k_raw_check, 0, 0, 0, &good));
    EXPECT_EQ(good, 0);
}

TEST_F(RawLinkFeatures, ReadAndCheckNeedTheirReference) {
    // The reply is consumed up to its 0xEE, leaving the 0x5A pending for the reads below.
    connection_.replies.push_back(Bytes{0x5A, 0xEE});
    link_.send_final_byte(1);
    EXPECT_FALSE(run(k_raw_read));
    EXPECT_FALSE(run(k_raw_check));
    EXPECT_EQ(link_.reply_pending(), 1u) << "nothing was read without a place to put it";
}

// The port error raises inside the read. run traces it, returns false and leaves the caller's byte
// unwritten.
TEST_F(RawLinkFeatures, ExceptionInsideIsTracedAndGivesFalse) {
    use_wayfinder_link(link::PortClass::ftdi);
    port_.error = true;
    start_trace();
    std::uint8_t byte = 0x77;
    EXPECT_FALSE(run(k_raw_read, 0, 0, 0, &byte));
    EXPECT_EQ(byte, 0x77);
    EXPECT_THAT(traced_lines(), ElementsAre("HS_GOOD: An ERROR has occured. Will Attempt to recover.",
                                            "EXCEPTION OCCURED!!!!!"));
}

// Accepted codes return true without any exchange, writing no reference and leaving the link state
// as it was. Every other code returns false.
TEST_F(RawLinkFeatures, AcceptedCodesDoNothingAndOthersAreRefused) {
    struct Case {
        std::uint32_t code;
        bool accepted;
    };
    const Case cases[] = {
        {0x58004000, true},  {0x58004003, true},  {0x59000000, true},  {0x59000003, true},
        {0x59000010, true},  {0x59000011, true},  {0x58004004, false}, {0x59000004, false},
        {0x59000012, false}, {0x5800555C, false}, {0xFE894548, false}, {0x00000000, false},
    };
    std::uint8_t untouched = 0x33;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code, 1, 2, 3, &untouched, &untouched), c.accepted);
    }
    EXPECT_EQ(untouched, 0x33);
    EXPECT_THAT(connection_.exchanges, IsEmpty());
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

}  // namespace
