// SPDX-License-Identifier: MIT
// The simulated Wayfinder probe on its own: what each link command answers
// and what it does to the probe's memory.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "control.h"
#include "support/checksums.h"
#include "wayfinder_probe.h"

namespace {

using kestrel::sim::WayfinderProbe;
using kestrel::sim::WayfinderProbeConfig;
using kestrel::sim::WayfinderProbeFaults;
using Bytes = std::vector<std::uint8_t>;

// Tests WayfinderProbe directly through its answer method, with no transport in between. The
// fixture sends raw request bytes together with two fault counters that the probe reads through
// pointers, so a test sets them and then sees them used up. Accepted requests are answered
// starting with the acknowledgement byte 0xEE, and flash operations add two bytes after it: 0 0
// for success and 0 1 for refusal. Flash requests need access opened first, must stay inside one
// block, and programming only clears bits.
constexpr std::uint8_t k_ack = 0xEE;
const Bytes k_success = {k_ack, 0, 0};
const Bytes k_refused = {k_ack, 0, 1};

class Probe : public ::testing::Test {
protected:
    Bytes ask(const Bytes& payload) {
        const WayfinderProbe::Answer answer = probe_.answer(payload, faults_);
        EXPECT_TRUE(answer.reply);
        return answer.payload;
    }
    Bytes program(std::uint32_t address, const Bytes& data) {
        // The request is 7, 10, 0, 0, then a one-byte data length and a 24-bit big-endian address:
        // 0xF8000 becomes 0x0F 0x80 0x00, and data longer than 255 bytes would not fit the length
        // byte.
        Bytes request = {7, 10, 0, 0, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 16),
                         static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
        request.insert(request.end(), data.begin(), data.end());
        return ask(request);
    }
    std::uint8_t at(std::size_t address) const { return probe_.memory()[address]; }

    WayfinderProbe probe_{WayfinderProbeConfig{}};
    int erase_fail_ = 0;
    int program_fail_ = 0;
    // The probe receives the counters' addresses, so the fault test's assignments and the probe's
    // countdown act on the same ints.
    WayfinderProbeFaults faults_{&erase_fail_, &program_fail_};
};

TEST_F(Probe, AnswersTheIdentityAndVersionQuestionsOfTheHost) {
    const Bytes identity = ask({1, 0x0B});
    EXPECT_EQ(std::string(identity.begin(), identity.end()), "K&X,USB-WF-12 ARM,WF0001,,,");
    // Both requests read four bytes: 0x4058 holds the updated image's version text and 0xC058 the
    // factory image's, which the flash test checks again at memory 0xC058.
    EXPECT_EQ(ask({4, 0x40, 0x58, 4}), (Bytes{k_ack, '1', '.', '2', '7'}));
    EXPECT_EQ(ask({4, 0xC0, 0x58, 4}), (Bytes{k_ack, '1', '.', '2', '0'}));
    EXPECT_EQ(ask({7, 162, 1}), Bytes{k_ack});
    // Key and checksum word of a factory-loaded block, and the checksum the probe keeps.
    const Bytes checksum_word = ask({4, 0x7F, 0xFE, 2});
    ASSERT_EQ(checksum_word.size(), 3u);
    EXPECT_EQ(checksum_word[1], WayfinderProbe::k_checksum_key);
    // The checksum the probe keeps equals the one stored in the block's checksum word.
    EXPECT_EQ(ask({7, 149}), (Bytes{k_ack, 0, checksum_word[2]}));
    // Anything else gets no acknowledgement.
    EXPECT_EQ(ask({9, 9}), Bytes{0x00});
}

TEST_F(Probe, FlashWorksOnlyInsideItsBlockAndWhileAccessIsOpen) {
    EXPECT_EQ(ask({7, 11, 0, 64}), k_refused);  // access closed
    EXPECT_EQ(ask({7, 133}), Bytes{k_ack});
    // Sectors 64 to 95 make up the block; 63 and 96, just outside it, are refused.
    for (int sector = 64; sector <= 95; ++sector)
        EXPECT_EQ(ask({7, 11, 0, static_cast<std::uint8_t>(sector)}), k_success) << sector;
    EXPECT_EQ(ask({7, 11, 0, 63}), k_refused);
    EXPECT_EQ(ask({7, 11, 0, 96}), k_refused);
    EXPECT_EQ(ask({7, 12, 0, 64, 0, 15, 128, 0}), k_success);
    EXPECT_EQ(at(0xC058), '1');  // the factory image is never touched

    EXPECT_EQ(program(0xF8000, {0x0F, 0xF0}), k_success);
    EXPECT_EQ(program(0xF8000, {0xF3, 0x3F}), k_success);  // flash only clears bits
    // Programming ANDs new bits into old ones: 0x0F & 0xF3 = 0x03 and 0xF0 & 0x3F = 0x30, and
    // address 0xF8000 lands at memory 0x4000.
    EXPECT_EQ(at(0x4000), 0x03);
    EXPECT_EQ(at(0x4001), 0x30);
    // The block ends at 0xFBFFF: two bytes at 0xFBFFE fit exactly, two bytes at 0xFBFFF overrun
    // it, and 0xF7FFF lies before its start.
    EXPECT_EQ(program(0xFBFFE, {0x88, 0x12}), k_success);
    EXPECT_EQ(program(0xFBFFF, {0x01, 0x02}), k_refused);  // runs past the block
    EXPECT_EQ(program(0xF7FFF, {0x01}), k_refused);
    EXPECT_EQ(ask({7, 12, 0, 64, 0, 15, 128, 0}), k_refused);  // no longer blank
    EXPECT_EQ(ask({7, 134}), Bytes{k_ack});
    EXPECT_EQ(program(0xF8010, {0x00}), k_refused);
}

TEST_F(Probe, FaultSwitchesRefuseTheNextRequestsAndAreUsedUp) {
    ask({7, 133});
    erase_fail_ = 2;
    program_fail_ = 1;
    EXPECT_EQ(ask({7, 11, 0, 64}), k_refused);
    EXPECT_EQ(ask({7, 11, 0, 64}), k_refused);
    // Two refusals use up erase_fail_, so the third erase succeeds.
    EXPECT_EQ(ask({7, 11, 0, 64}), k_success);
    EXPECT_EQ(program(0xF8000, {0x00}), k_refused);
    EXPECT_EQ(program(0xF8000, {0x00}), k_success);
    EXPECT_EQ(erase_fail_, 0);
    EXPECT_EQ(program_fail_, 0);
}

TEST_F(Probe, RestartsRunTheUpdatedImageOnlyWhenItsChecksumHolds) {
    WayfinderProbe::Answer answer = probe_.answer(Bytes{7, 144}, faults_);
    EXPECT_TRUE(answer.restarts);
    EXPECT_FALSE(answer.reply);
    EXPECT_TRUE(probe_.running_updated());

    // Command 143 also restarts the probe, but without running the updated image.
    answer = probe_.answer(Bytes{7, 143}, faults_);
    EXPECT_TRUE(answer.restarts);
    EXPECT_FALSE(probe_.running_updated());

    ask({7, 133});
    ask({7, 11, 0, 64});  // the block's contents change, its checksum no longer holds
    probe_.answer(Bytes{7, 144}, faults_);
    EXPECT_FALSE(probe_.running_updated());
    // A restart also closes the flash access that 133 opened.
    EXPECT_FALSE(probe_.flash_open());
}

TEST(ProbeConfig, AnEmptyVersionLeavesTheBlockWithoutChecksum) {
    WayfinderProbeConfig config;
    config.updated_version = "";
    const WayfinderProbe probe(config);
    EXPECT_EQ(probe.memory()[0x7FFE], 0xFF);
    EXPECT_EQ(probe.memory()[0x7FFF], 0xFF);
    EXPECT_EQ(probe.memory()[0xFFFE], WayfinderProbe::k_checksum_key);
    // 0xC000 + 0x3FFE = 0xFFFE, so the CRC-8 covers the factory block up to its own key and
    // checksum bytes.
    EXPECT_EQ(probe.memory()[0xFFFF], kestrel::support::crc8(probe.memory().subspan(0xC000, 0x3FFE)));
}

TEST(ProbeConfig, TheTextFaceNamesAProbeAndItsFaults) {
    kestrel::sim::ProgrammerConfig config;
    kestrel::sim::parse_programmer_spec("wayfinder=WF0042", config);
    ASSERT_TRUE(config.wayfinder_probe.has_value());
    EXPECT_EQ(config.wayfinder_probe->serial, "WF0042");
    // Naming a probe also turns the USB face on.
    EXPECT_TRUE(config.usb.enabled);

    kestrel::sim::Faults faults;
    kestrel::sim::apply_fault_setting(faults, "wf_erase_fail", "3");
    kestrel::sim::apply_fault_setting(faults, "wf_program_fail", "2");
    EXPECT_EQ(faults.wf_erase_fail, 3);
    EXPECT_EQ(faults.wf_program_fail, 2);
}

}  // namespace
