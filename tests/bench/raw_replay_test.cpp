// SPDX-License-Identifier: MIT
// The bare client of the bench and its floor device: a replay that skipped,
// repeated or reordered requests, or went on without an answer, would make
// the SDK look slower or faster than it is.

#include <gtest/gtest.h>

#include "floor_device.h"
#include "raw_replay.h"
#include "simulator.h"

namespace kestrel::bench {
namespace {

constexpr const char* k_ip = "127.0.0.2";

class RawReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ProgrammerConfig config;
        config.ip = k_ip;
        id_ = sim_.add_programmer(config);
    }

    // Name requests (0x16) that carry a tail the programmer ignores: large
    // like image blocks, and each one different, so order shows in the log.
    static std::vector<sim::RequestRecord> requests(std::size_t count) {
        std::vector<sim::RequestRecord> all;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<std::uint8_t> bytes(1025, static_cast<std::uint8_t>(i));
            bytes[0] = 0x16;
            bytes[1] = static_cast<std::uint8_t>(i >> 8);
            all.push_back(sim::RequestRecord{sim::Face::udp, sim::k_channel_interface, std::move(bytes)});
        }
        return all;
    }

    sim::Simulator sim_;
    int id_ = 0;
};

TEST_F(RawReplayTest, SendsEveryRequestOnceAndInOrder) {
    const auto sent = requests(300);
    RawReplay replay(k_ip);
    replay.replay(sent);
    replay.replay(sent);  // block numbers go on, so nothing is taken for a repeat

    const auto executed = sim_.executed_requests(id_);
    ASSERT_EQ(executed.size(), 2 * sent.size());
    for (std::size_t i = 0; i < executed.size(); ++i) {
        EXPECT_EQ(executed[i].channel, sent[i % sent.size()].channel) << i;
        EXPECT_EQ(executed[i].bytes, sent[i % sent.size()].bytes) << i;
    }
    EXPECT_EQ(sim_.counters(id_).duplicates_answered, 0u);
}

TEST_F(RawReplayTest, StopsWhenTheProgrammerWithholdsAReply) {
    sim::Faults faults;
    faults.drop_replies = 1;
    sim_.set_faults(id_, faults);
    RawReplay replay(k_ip);
    try {
        replay.replay(requests(3));
        FAIL() << "a missing reply went unnoticed";
    } catch (const BenchError& error) {
        EXPECT_STREQ(error.what(), "no reply to request 1 (channel 1, code 22)");
    }
    EXPECT_EQ(sim_.counters(id_).requests_executed, 1u) << "nothing after the unanswered request";
}

TEST_F(RawReplayTest, StopsAtANak) {
    sim::Faults faults;
    faults.nak_blocks = 1;
    sim_.set_faults(id_, faults);
    RawReplay replay(k_ip);
    EXPECT_THROW(replay.replay(requests(2)), BenchError);
    EXPECT_EQ(sim_.counters(id_).requests_executed, 0u);
}

TEST_F(RawReplayTest, TakesNoAckFromAnyoneButTheProgrammer) {
    // The programmer's own ACK is withheld, and an ACK and a reply of the
    // same block arrive from another address first.
    sim::Faults faults;
    faults.drop_acks = 1;
    faults.stray_replies = 1;
    sim_.set_faults(id_, faults);
    RawReplay replay(k_ip);
    try {
        replay.replay(requests(2));
        FAIL() << "a stray ACK was taken for the programmer's";
    } catch (const BenchError& error) {
        EXPECT_STREQ(error.what(), "no ACK to request 1 (channel 1, code 22)");
    }
}

// The floor is only a fair floor when it answers the replay with the very
// replies the simulator gave, in order, so both sides move the same bytes.
TEST_F(RawReplayTest, FloorDeviceAnswersWithTheRepliesTheProgrammerGave) {
    std::vector<sim::RequestRecord> sent = requests(2);
    sent.push_back(sim::RequestRecord{sim::Face::udp, sim::k_channel_interface, {0x1D}});  // the firmware version
    RawReplay replay(k_ip);
    RawReplay::Replies from_programmer;
    replay.replay(sent, &from_programmer);
    ASSERT_EQ(from_programmer.size(), sent.size());
    const std::string version = sim_.identity(id_).firmware_version;
    EXPECT_EQ(std::string(from_programmer.back().begin(), from_programmer.back().end()), version);

    FloorDevice floor("127.0.0.3", 8739);
    floor.set_replies(from_programmer);
    replay.retarget("127.0.0.3", 8739);
    RawReplay::Replies from_floor;
    replay.replay(sent, &from_floor);
    EXPECT_EQ(from_floor, from_programmer);
    EXPECT_EQ(sim_.counters(id_).requests_executed, sent.size()) << "the floor run never reached the programmer";
}

}  // namespace
}  // namespace kestrel::bench
