// SPDX-License-Identifier: MIT
// The simulator's loss switch, and an image stored over a link that loses
// datagrams both ways: the host sends each block again until it is
// answered, and the programmer answers a resent block from what it answered
// before, so no data block is ever stored twice.
// Runs only inside the test network namespace (tools/netns-run).

#include <gtest/gtest.h>

#include "device_model.h"
#include "image_host.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using testing::as_stored;
using testing::Bytes;
using testing::ImageHost;
using testing::plain_image;

constexpr const char* k_ip = "127.0.0.2";

class LossyLink : public ::testing::Test {
protected:
    void SetUp() override {
        ProgrammerConfig config;
        config.ip = k_ip;
        id_ = sim_.add_programmer(config);
    }

    void lose(int percent, std::uint32_t seed = 1) {
        Faults faults;
        faults.loss_percent = percent;
        faults.loss_seed = seed;
        sim_.set_faults(id_, faults);
    }

    Simulator sim_;
    testing::UdpPeer peer_;
    ImageHost host_{peer_, k_ip};
    int id_ = 0;
};

TEST_F(LossyLink, EverythingLostMeansNothingAnsweredAndNothingDone) {
    lose(100);
    host_.resend_after = 200ms;
    EXPECT_FALSE(host_.exchange(k_channel_link, {27}));
    EXPECT_FALSE(host_.exchange(k_channel_interface, {0x16}));
    const Counters counters = sim_.counters(id_);
    EXPECT_EQ(counters.datagrams_lost, 2u);
    EXPECT_EQ(counters.requests_executed, 0u);
    EXPECT_EQ(counters.acks_sent, 0u);

    lose(0);
    EXPECT_EQ(host_.word({27}), 0);
    EXPECT_EQ(sim_.counters(id_).datagrams_lost, 2u);
    EXPECT_EQ(sim_.counters(id_).requests_executed, 1u);
}

TEST_F(LossyLink, AnImageStoredThroughLossIsStoredOnceAndWhole) {
    const Bytes plain = plain_image("Through the storm", {1200, 700, 900});
    const Bytes scrambled = image_maker::scramble(plain);
    lose(40, 20240611);
    host_.resend_after = 40ms;
    host_.attempts = 500;

    constexpr std::size_t k_block = 300;
    ASSERT_EQ(host_.store(1, scrambled, false, k_block), 0xFFFF);
    const std::size_t blocks = (scrambled.size() + k_block - 1) / k_block;
    EXPECT_EQ(sim_.count_executed(id_, k_channel_link, 7), blocks) << "every data block executed exactly once";
    EXPECT_EQ(sim_.count_executed(id_, k_channel_link, 14), 1u);
    // Replies were lost after their blocks had run, and the resends were answered from before.
    EXPECT_GT(sim_.counters(id_).duplicates_answered, 0u);

    lose(0);
    EXPECT_EQ(host_.word({27}), 1);
    EXPECT_TRUE(host_.link({28, 1}).empty());
    EXPECT_EQ(host_.read(host_.double_word({30}), plain.size()), as_stored(plain));
}

}  // namespace
}  // namespace kestrel::sim
