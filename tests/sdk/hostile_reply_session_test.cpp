// SPDX-License-Identifier: MIT
// A programmer whose replies have the wrong shape, through the exports: no
// value is taken from such a reply, and the call records lost contact (-9).
// Run inside tools/netns-run.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {

namespace sim = kestrel::sim;

// One badly shaped reply: the channel and code whose handler is replaced, the bytes returned, and
// a call that turns the export's result into text.
struct HostileCase {
    const char* name;
    std::uint8_t channel;
    std::uint8_t code;
    std::vector<std::uint8_t> reply;
    std::function<std::string(int handle)> call;  // what the export gave, as text
};

// Fixed filler bytes (i*37+11 modulo 256: 11, 48, 85, ...), so every run sends the same junk.
std::vector<std::uint8_t> junk(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return bytes;
}

// Appends a final 0xEE byte to the payload. The link-channel cases carry it; the interface-channel
// case goes without.
std::vector<std::uint8_t> acknowledged(std::vector<std::uint8_t> payload) {
    payload.push_back(0xEE);
    return payload;
}

class HostileReplySession : public ::testing::Test {
protected:
    void SetUp() override { setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1); }
    void TearDown() override { disconnectFromAllKestrels(); }

    kestrel::testing::TempDir dir_;
    sim::Simulator sim_;
};

TEST_F(HostileReplySession, AReplyOfTheWrongShapeGivesNoValueAndLostContact) {
    const auto count = [](int h) { return std::to_string(countKestrelImages(h)); };
    const auto description = [](int h) { return std::string(getImageDescription(h, 1)); };
    const auto version = [](int h) { return std::string(getFirmwareVersion(h)); };
    const std::vector<HostileCase> cases = {
        {"a count of 5 bytes", sim::k_channel_link, 27, acknowledged({0, 3, 0xBE, 0, 1}), count},
        {"a count of 1993 bytes", sim::k_channel_link, 27, acknowledged(junk(1993)), count},
        {"a description with bytes after its end", sim::k_channel_link, 50,
         acknowledged({'m', 'o', 't', 'o', 'r', 0, 0x17, 0x80}), description},
        {"a description of junk", sim::k_channel_link, 50, acknowledged(junk(300)), description},
        {"a firmware version of junk", sim::k_channel_interface, 0x1D, junk(40), version},
    };
    int last_address = 1;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ProgrammerConfig config;
        config.ip = "127.0.0." + std::to_string(++last_address);
        config.identity.model_code = 13;
        config.device.internal_images.push_back(sim::StoredImage{"motor"});
        const int id = sim_.add_programmer(config);
        const int h = connectToKestrel(config.ip.c_str());
        ASSERT_GT(h, 0);
        // The handler is swapped in only after the connect, so identification during the connect
        // still gets normal replies.
        sim_.set_handler(id, c.channel, c.code, [reply = c.reply](sim::ProgrammerState&, const sim::Request&) {
            return sim::Reply::of(reply);
        });
        const std::string given = c.call(h);
        // Empty text or "0" both mean no value: the count lambda turns a count into a number.
        EXPECT_TRUE(given.empty() || given == "0") << "taken: " << given;
        EXPECT_EQ(getErrorCode(h, 1), KESTREL_ERR_CONTACT_LOST);
    }
}

}  // namespace
