// SPDX-License-Identifier: MIT
// The simulated programmer's own firmware under its two update protocols,
// driven through its command table with the requests the host builds:
// versions before and after, what the flash and the bootloader do, and the
// scripted failures.
#include <gtest/gtest.h>

#include <control.h>
#include <simulator.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firmware/meridian_commands.h"
#include "firmware/meridian_tables.h"
#include "firmware/section_image.h"
#include "firmware/srecord.h"
#include "firmware_files.h"
#include "support/byte_order.h"
#include "support/checksums.h"

namespace {

using namespace kestrel::sim;
namespace meridian = kestrel::firmware::meridian;
using kestrel::testing::FirmwareImageSpec;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The byte that ends framework replies: brackets and reboots answer it alone, and status commands
// answer [status, ack].
constexpr std::uint8_t k_ack = 0xEE;
// Region updates erase this sector first and write their CRC and length record into it; blank
// checks of the region stop just before it.
constexpr std::uint32_t k_checksum_sector = 0xF8000;
// The region erase loop runs in 4096-byte steps while the sector start is below this, so the last
// sector it erases starts at 0xF7000.
constexpr std::uint32_t k_region_end = 0xF7FFF;

// How far a host's section update got.
enum class Step { erase_record, enter_bootloader, erase_region, blank_check, write, checksum, reboot, done };

// No network is involved: requests go straight into the default command table against state_, so
// each test sees the state's counters, faults and offline time directly.
class InterfaceFirmware : public ::testing::Test {
protected:
    InterfaceFirmware() {
        // Every version query reports 410 by default, taken from this text (see the first test).
        state_.identity.firmware_version = "4.10";
        // Long enough that no test outlives a reboot's silence.
        state_.identity.reboot_duration = std::chrono::minutes(1);
    }

    Reply exchange(const Bytes& bytes, std::uint8_t channel) {
        return table_.dispatch(state_, Request{Face::udp, channel, bytes});
    }
    Reply framework(const Bytes& bytes) { return exchange(bytes, k_channel_framework); }

    // The host's reading of a status command: the unscrambled status, or
    // nothing when the reply is not a status and the acknowledgement.
    std::optional<std::uint8_t> status(const std::optional<meridian::Request>& request) {
        // The builder gave no request.
        if (!request) return std::nullopt;
        const Reply reply = framework(request->bytes);
        // Anything other than a two-byte [status, ack] reply counts as no status.
        if (!reply.send || reply.payload.size() != 2 || reply.payload[1] != k_ack) return std::nullopt;
        return meridian::unscramble_status(reply.payload[0], request->random_value);
    }
    // Only a status of 0 is success; a missing or malformed reply fails too.
    bool succeeds(const std::optional<meridian::Request>& request) { return status(request) == 0; }
    // Begin and end markers are answered with the ack alone.
    bool bracket(const std::optional<meridian::Request>& request) {
        return request && framework(request->bytes).payload == Bytes{k_ack};
    }
    bool reboot() { return framework({7, 161}).payload == Bytes{k_ack}; }

    std::uint32_t version(std::uint8_t query) {
        const Reply reply = framework({7, 162, query});
        // Big-endian; 0xFFFFFFFF when the reply is too short to hold a version.
        return reply.payload.size() >= 4 ? kestrel::support::read_be32(reply.payload, 0) : 0xFFFFFFFF;
    }
    // A programmer in its bootloader answers {1, ack}.
    bool in_bootloader() { return framework({7, 163}).payload == Bytes{1, k_ack}; }
    std::string text_of(std::uint8_t channel, std::uint8_t code) {
        const Reply reply = exchange({code}, channel);
        return std::string(reply.payload.begin(), reply.payload.end());
    }
    std::string firmware_text() { return text_of(k_channel_interface, 0x1D); }

    // A section update as the host runs it: the image placed from the
    // section's base, cut into chunks, checked by CRC and rebooted into.
    Step update(const FirmwareImageSpec& spec) {
        const int section = spec.section;
        const std::vector<std::uint8_t> image = kestrel::testing::firmware_image_bytes(spec);
        const std::uint32_t base = kestrel::testing::firmware_base(spec);
        // Sections 5 and 6 keep their checksum in a record of their own (erased as sector 1,
        // written by crc_record). Every other section is a region section, whose record is the
        // checksum sector.
        const bool region = section != 5 && section != 6;
        const std::uint32_t start = meridian::region_start(meridian::k_family_kestrel);

        // The record goes first, so that if the update stops partway the old checksum no longer
        // vouches for half-written flash.
        if (!bracket(builder_.begin()) || !succeeds(builder_.erase_sector(section, region ? k_checksum_sector : 1)) ||
            !bracket(builder_.end()))
            return Step::erase_record;
        // Sections 3 and 5 are written from the running firmware. Others reboot into the
        // bootloader unless already there, which is why a section 2 update counts two reboots.
        if (section != 3 && section != 5 && !in_bootloader() && !reboot()) return Step::enter_bootloader;
        if (region) {
            bracket(builder_.begin());
            for (std::uint32_t sector = start; sector < k_region_end; sector += 4096)
                if (!succeeds(builder_.erase_sector(section, sector))) return Step::erase_region;
            bracket(builder_.end());
            // The length covers the whole region from its start up to the checksum sector.
            if (!succeeds(builder_.blank_check(k_checksum_sector - start, start))) return Step::blank_check;
        }
        bracket(builder_.begin());
        // Bracket results inside the update are not checked; only the status commands decide the
        // step.
        for (const meridian::Chunk& chunk :
             meridian::chunks_to_write(section, image, base, static_cast<std::uint32_t>(base + image.size())))
            if (!succeeds(builder_.write_data(section, chunk.address, chunk.bytes))) return Step::write;
        bracket(builder_.end());
        const std::uint32_t crc = meridian::section_crc(meridian::k_family_kestrel, image, image.size());
        const auto length = static_cast<std::uint32_t>(image.size());
        if (region) {
            Bytes record;
            // Eight bytes: the CRC and then the length, each least significant byte first.
            for (std::uint32_t value : {crc, length})
                for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<std::uint8_t>(value >> shift));
            bracket(builder_.begin());
            if (!succeeds(builder_.write_data(section, k_checksum_sector, record))) return Step::checksum;
            bracket(builder_.end());
        } else if (!succeeds(builder_.crc_record(section, length, crc))) {
            return Step::checksum;
        }
        // The final reboot only has to be answered; whether the new image then runs is checked by
        // the tests.
        return reboot() ? Step::done : Step::reboot;
    }

    bool went_offline() const { return state_.offline_until > Clock::now(); }

    // Increments before returning, so the first key is 0x13355779.
    std::uint32_t next_random_ = 0x12345678;
    // A different key byte for every command, so that no status reads as
    // success by the chance of one key.
    meridian::CommandBuilder builder_{[this]() -> std::optional<std::uint32_t> { return next_random_ += 0x01010101; }};
    CommandTable table_ = default_command_table();
    ProgrammerState state_;
};

TEST_F(InterfaceFirmware, VersionsDefaultToTheFirmwareTextAndAProgrammerRunsItsApplication) {
    // Each query reads 410, from the "4.10" text.
    for (std::uint8_t query : {1, 2, 3, 4, 5}) EXPECT_EQ(version(query), 410u) << "query " << int{query};
    EXPECT_FALSE(in_bootloader());
}

TEST_F(InterfaceFirmware, AnApplicationUpdateRunsTheNewVersionAfterItsReboot) {
    EXPECT_EQ(update({.section = 5, .version = 512, .bytes = 5000}), Step::done);
    for (std::uint8_t query : {2, 3, 4}) EXPECT_EQ(version(query), 512u) << "query " << int{query};
    // The other parts keep their version although the firmware text moved on.
    EXPECT_EQ(version(1), 410u);
    EXPECT_EQ(version(5), 410u);
    EXPECT_EQ(firmware_text(), "5.12");
    EXPECT_FALSE(in_bootloader());
    // Section 5 skips the bootloader, so only the final reboot counts.
    EXPECT_EQ(state_.counters.firmware_reboots, 1u);
    // Section 5 is written whole: 5000 bytes in chunks of 1200, one more past the end.
    EXPECT_EQ(state_.counters.firmware_writes, 6u);
    // The one-minute reboot duration keeps the programmer offline after the final reboot.
    EXPECT_TRUE(went_offline());
}

TEST_F(InterfaceFirmware, AnImageWithoutAMarkerKeepsTheVersion) {
    // The firmware text only changes when the image carries a version marker.
    EXPECT_EQ(update({.section = 5, .version = 0}), Step::done);
    EXPECT_EQ(version(2), 410u);
    EXPECT_EQ(firmware_text(), "4.10");
}

struct RegionCase {
    int section;
    std::uint8_t query;  // the framework query that reports the section
};

class RegionUpdate : public InterfaceFirmware, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RegionUpdate, TheStoredChecksumIsVerifiedAtRebootAndNamesTheNewVersion) {
    const RegionCase c = GetParam();
    // An erased run of one whole bootloader chunk: the host skips it.
    const FirmwareImageSpec spec{.section = c.section, .version = 733, .bytes = 3000, .erased_runs = {{448, 224}}};
    EXPECT_EQ(update(spec), Step::done);
    // Query 1 reports section 2 and query 5 reports section 3.
    EXPECT_EQ(version(c.query), 733u);
    EXPECT_EQ(version(2), 410u);  // the application is untouched and runs again
    EXPECT_FALSE(in_bootloader());
    EXPECT_EQ(firmware_text(), "4.10");
    // Section 2 first reboots into the bootloader; section 3 does not.
    EXPECT_EQ(state_.counters.firmware_reboots, c.section == 2 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Sections, RegionUpdate,
                         ::testing::Values(RegionCase{2, 1}, RegionCase{3, 5}),
                         [](const auto& info) { return "Section" + std::to_string(info.param.section); });

TEST_F(InterfaceFirmware, ARebootAfterTheChecksumSectorIsErasedEntersTheBootloaderAndIdentificationGoesOn) {
    // Without its checksum, the region fails verification at the next reboot, so the programmer
    // stays in its bootloader.
    ASSERT_TRUE(succeeds(builder_.erase_sector(2, k_checksum_sector)));
    ASSERT_TRUE(reboot());
    EXPECT_TRUE(in_bootloader());
    // The application reports 0 while the bootloader runs, while query 1 keeps its value.
    EXPECT_EQ(version(2), 0u);
    EXPECT_EQ(version(1), 410u);
    EXPECT_EQ(text_of(k_channel_interface, 0x0B), state_.identity.identification);
    // Identification and device information still answer in the bootloader.
    EXPECT_EQ(text_of(k_channel_interface, 0x20).rfind("K&X,13,", 0), 0u);
}

TEST_F(InterfaceFirmware, AFailedBlankCheckStopsTheUpdateOnce) {
    state_.faults.fw_blank_check_fail = 1;
    EXPECT_EQ(update({.section = 2, .version = 700}), Step::blank_check);
    // The fault count is used up by the one failed check.
    EXPECT_EQ(state_.faults.fw_blank_check_fail, 0);
    // The checksum record was already erased, so the failed attempt leaves the bootloader running.
    EXPECT_TRUE(in_bootloader());
    EXPECT_EQ(update({.section = 2, .version = 700}), Step::done);
    EXPECT_EQ(version(1), 700u);
}

TEST_F(InterfaceFirmware, ABlankCheckFindsWrittenBytes) {
    const std::uint32_t start = meridian::region_start(meridian::k_family_kestrel);
    EXPECT_TRUE(succeeds(builder_.blank_check(k_checksum_sector - start, start)));
    ASSERT_TRUE(succeeds(builder_.write_data(2, 0xF0010, Bytes(16, 0x00))));
    // Sixteen zero bytes at 0xF0010 make the whole-region check fail. A check of 0xF0000 to
    // 0xF000F stops short of them and passes.
    EXPECT_FALSE(succeeds(builder_.blank_check(k_checksum_sector - start, start)));
    EXPECT_TRUE(succeeds(builder_.blank_check(0x10, 0xF0000)));
    EXPECT_TRUE(succeeds(builder_.erase_sector(2, 0xF0000)));
    EXPECT_TRUE(succeeds(builder_.blank_check(k_checksum_sector - start, start)));
}

TEST_F(InterfaceFirmware, ARefusedCrcRecordLeavesTheProgrammerInItsBootloader) {
    // With this fault the crc_record is refused, so the update stops at Step::checksum after its
    // data is written.
    state_.faults.fw_crc_mismatch = 1;
    EXPECT_EQ(update({.section = 5, .version = 600}), Step::checksum);
    // The record was erased at the start of the update, so the reboot cannot start the
    // application.
    ASSERT_TRUE(reboot());
    EXPECT_TRUE(in_bootloader());
    EXPECT_EQ(version(3), 0u);
    EXPECT_EQ(firmware_text(), "4.10");
    // A CRC that does not match the flash is refused the same way.
    EXPECT_FALSE(succeeds(builder_.crc_record(5, 4096, 0x12345678)));
    ASSERT_TRUE(reboot());
    EXPECT_TRUE(in_bootloader());
    // The next attempt goes through and brings the programmer out.
    EXPECT_EQ(update({.section = 5, .version = 600}), Step::done);
    EXPECT_FALSE(in_bootloader());
    EXPECT_EQ(version(3), 600u);
}

TEST_F(InterfaceFirmware, AChecksumThatFailsAtRebootKeepsTheBootloaderRunning) {
    state_.faults.fw_crc_mismatch = 1;
    // For a region section, the fault takes effect when the stored checksum is checked at reboot,
    // not when it is written.
    EXPECT_EQ(update({.section = 2, .version = 650}), Step::done);  // the reboot itself is answered
    EXPECT_TRUE(in_bootloader());
    EXPECT_EQ(version(1), 410u);
    EXPECT_EQ(state_.faults.fw_crc_mismatch, 0);
    // The fault was used up; the same flash now passes verification.
    ASSERT_TRUE(reboot());  // the checksum in flash was right all along
    EXPECT_FALSE(in_bootloader());
    EXPECT_EQ(version(1), 650u);
}

TEST_F(InterfaceFirmware, PowerLostAfterARegionEraseComesBackInTheBootloaderWithTheSectorErased) {
    const std::uint32_t start = meridian::region_start(meridian::k_family_kestrel);
    ASSERT_TRUE(succeeds(builder_.write_data(2, start, Bytes(64, 0x11))));
    state_.faults.fw_power_loss_after_erase = 1;
    // The checksum sector is not a region sector: the power stays.
    ASSERT_TRUE(succeeds(builder_.erase_sector(2, k_checksum_sector)));
    EXPECT_FALSE(went_offline());
    // The erase answers success before the programmer goes offline.
    EXPECT_TRUE(succeeds(builder_.erase_sector(2, start)));  // answered before the power goes
    EXPECT_TRUE(went_offline());
    // Offline for at most one reboot duration.
    EXPECT_LE(state_.offline_until, Clock::now() + state_.identity.reboot_duration);
    EXPECT_EQ(state_.faults.fw_power_loss_after_erase, 0);
    EXPECT_TRUE(in_bootloader());
    // The 64 bytes written at the region's start are gone: the sector was erased before the power
    // went.
    EXPECT_TRUE(succeeds(builder_.blank_check(4096, start)));
}

TEST_F(InterfaceFirmware, ADroppedRebootIsSilentForItsTimeAndComesBackInTheBootloader) {
    state_.faults.fw_drop_reboot = 1;
    state_.faults.fw_reboot_silence = std::chrono::milliseconds(20000);
    // A dropped reboot is not answered.
    const Reply dropped = framework({7, 161});
    EXPECT_FALSE(dropped.send);
    // Silent for the scripted 20 s, well past 10 s.
    EXPECT_GT(state_.offline_until, Clock::now() + std::chrono::milliseconds(10000));
    EXPECT_TRUE(in_bootloader());
    // The application is still valid: the next reboot starts it.
    ASSERT_TRUE(reboot());
    EXPECT_FALSE(in_bootloader());
    // The dropped reboot counts as one of the two.
    EXPECT_EQ(state_.counters.firmware_reboots, 2u);
}

TEST_F(InterfaceFirmware, TheStatusIsScrambledWithTheHostsRandomValue) {
    std::set<std::uint8_t> wire_bytes;
    for (std::uint32_t random : {0x00000000u, 0x0000A500u, 0xDEADBEEFu, 0x7F7F7F7Fu}) {
        // Each builder uses one fixed key. The statuses must all unscramble to 0, while the bytes
        // on the wire differ.
        const meridian::CommandBuilder fixed([random]() -> std::optional<std::uint32_t> { return random; });
        const auto request = fixed.erase_sector(5, 1);
        ASSERT_TRUE(request);
        const Reply reply = framework(request->bytes);
        ASSERT_EQ(reply.payload.size(), 2u);
        EXPECT_EQ(reply.payload[1], k_ack);
        EXPECT_EQ(meridian::unscramble_status(reply.payload[0], random), 0) << std::hex << random;
        wire_bytes.insert(reply.payload[0]);
    }
    EXPECT_GT(wire_bytes.size(), 1u);  // the key changes what goes on the wire
}

// A write or erase built by hand, past the checks of the host's builder.
Bytes raw_command(std::uint8_t code, const Bytes& body, std::uint32_t random) {
    // Layout: 7, the code, the key as four big-endian bytes, then the body scrambled with that
    // key; none of the builder's checks apply.
    Bytes bytes{7, code};
    kestrel::support::append_be32(bytes, random);
    const Bytes scrambled = meridian::scramble_body(body, random);
    bytes.insert(bytes.end(), scrambled.begin(), scrambled.end());
    return bytes;
}

Bytes write_body(std::uint8_t code, std::uint32_t claimed, std::uint32_t start, std::size_t carried) {
    // The first byte selects the section. The claimed length and start address are big-endian,
    // followed by `carried` bytes of 0x5A, so the claimed and actual lengths can disagree.
    Bytes body{code};
    kestrel::support::append_be32(body, claimed);
    kestrel::support::append_be32(body, start);
    body.resize(body.size() + carried, 0x5A);
    return body;
}

Bytes erase_body(std::uint8_t code, std::uint32_t address) {
    // The first byte selects the section, and the address is big-endian.
    Bytes body{code};
    kestrel::support::append_be32(body, address);
    return body;
}

struct RefusedCase {
    const char* name;
    std::uint8_t code;
    Bytes body;
};

class RefusedCommand : public InterfaceFirmware, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommand, AnswersAFailureStatusAndStoresNothing) {
    const RefusedCase& c = GetParam();
    constexpr std::uint32_t random = 0x0BADF00D;
    // Each case is built with the same fixed key, so its status can be unscrambled.
    const Reply reply = framework(raw_command(c.code, c.body, random));
    ASSERT_EQ(reply.payload.size(), 2u);
    EXPECT_EQ(reply.payload[1], k_ack);
    EXPECT_NE(meridian::unscramble_status(reply.payload[0], random), 0);
    // The refused command changed nothing: no flash pages in use and neither record erased.
    EXPECT_EQ(state_.device.firmware.flash.pages_in_use(), 0u);
    EXPECT_FALSE(state_.device.firmware.region_checksum_erased);
    EXPECT_FALSE(state_.device.firmware.application_record_erased);
}

// Codes 171 are writes, 172 erases, 179 CRC records and 170 a blank check; each body breaks one
// rule of its command.
INSTANTIATE_TEST_SUITE_P(
    Malformed, RefusedCommand,
    ::testing::Values(RefusedCase{"SevenByteWrite", 171, write_body(1, 7, 0x8000000, 7)},
                      RefusedCase{"WriteClaimsMoreThanItCarries", 171, write_body(1, 16, 0x8000000, 8)},
                      RefusedCase{"WriteClaimsLessThanItCarries", 171, write_body(1, 8, 0x8000000, 16)},
                      RefusedCase{"WriteOutsideItsSection", 171, write_body(1, 8, 0x9000000, 8)},
                      RefusedCase{"WriteBelowTheRegion", 171, write_body(0, 8, 0x80000, 8)},
                      RefusedCase{"WriteOfAnUnknownSection", 171, write_body(9, 8, 0x8000000, 8)},
                      RefusedCase{"WriteWithoutItsHeader", 171, Bytes{1, 0, 0}},
                      RefusedCase{"EraseOffASectorBoundary", 172, erase_body(0, 0x90010)},
                      RefusedCase{"EraseBelowTheRegion", 172, erase_body(0, 0x80000)},
                      RefusedCase{"EraseAboveTheChecksumSector", 172, erase_body(0, 0xF9000)},
                      RefusedCase{"EraseOfAnotherApplicationSector", 172, erase_body(1, 2)},
                      RefusedCase{"EraseOfAnUnknownSection", 172, erase_body(7, 1)},
                      RefusedCase{"CrcRecordOfTheRegion", 179, Bytes{0, 0, 0, 0x10, 0, 0, 0, 0, 0}},
                      RefusedCase{"CrcRecordLongerThanItsSection", 179, Bytes{1, 0x10, 0, 0, 0, 0, 0, 0, 0}},
                      RefusedCase{"ShortBlankCheck", 170, Bytes{0, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterfaceFirmware, ABracketWithTheWrongMarkerFailsTheLink) {
    // Code 173 needs 0xAA as its body's first byte, and code 174 needs a body at all; a refusal is
    // a lone 0x00.
    EXPECT_EQ(framework(raw_command(173, {0xAB}, 42)).payload, Bytes{0x00});
    EXPECT_EQ(framework(raw_command(174, {}, 42)).payload, Bytes{0x00});
    EXPECT_EQ(framework(raw_command(173, {0xAA, 5}, 42)).payload, Bytes{k_ack});
    // Without a key, the body cannot even be unscrambled.
    EXPECT_EQ(framework({7, 173}).payload, Bytes{0x00});  // no random value at all
}

// ---- the older protocol ----------------------------------------------

constexpr std::uint32_t k_wire_address_offset = 0x0FF70000;

class StagedUpdate : public InterfaceFirmware {
protected:
    // Model code 12 shows up as "K&X,12," in the device information.
    StagedUpdate() { state_.identity.model_code = 12; }

    std::uint8_t first_byte(const Bytes& bytes, std::uint8_t channel = k_channel_interface_control) {
        const Reply reply = exchange(bytes, channel);
        // 0xFF means no reply, which keeps it apart from the 0 and 1 answers.
        return reply.payload.empty() ? 0xFF : reply.payload[0];
    }
    std::uint8_t write(const kestrel::firmware::DataRecord& record) {
        Bytes bytes{0x07};
        // The wire address is the record address minus the offset, modulo 2^32. Staged address 0
        // thus goes out as 0xF0090000.
        kestrel::support::append_be32(bytes, record.address - k_wire_address_offset);
        kestrel::support::append_be16(bytes, static_cast<std::uint16_t>(record.bytes.size()));
        bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
        return first_byte(bytes);
    }
    std::uint32_t programmer_crc(std::uint32_t count) {
        Bytes bytes{0x28};
        kestrel::support::append_be32(bytes, count);
        kestrel::support::append_be32(bytes, 0);
        const Reply reply = exchange(bytes, k_channel_interface_control);
        // A reply that is not four bytes reads as CRC 0.
        return reply.payload.size() == 4 ? kestrel::support::read_be32(reply.payload, 0) : 0;
    }
    // Records at staging addresses from 0: the layout older images have.
    static std::vector<kestrel::firmware::DataRecord> staged_records(std::uint32_t version, std::size_t bytes) {
        auto records = kestrel::testing::firmware_records({.section = 5, .version = version, .bytes = bytes});
        // The records are built at the section's base and shifted down to staging addresses from
        // 0.
        for (auto& record : records) record.address -= 0x8000000;
        return records;
    }
};

TEST_F(StagedUpdate, ACommittedImageReportsSuccessAndItsVersion) {
    // 70000 bytes span more than two staging sectors.
    const auto records = staged_records(815, 70000);  // over two staging sectors
    EXPECT_TRUE(exchange({0x3C, 12, 1}, k_channel_interface).send);
    // Erases staging sectors 16 through 23, all eight of them.
    for (std::uint8_t sector = 16; sector <= 23; ++sector) EXPECT_EQ(first_byte({0x05, sector}), 1) << int{sector};
    std::uint32_t crc = 0, count = 0;
    for (const auto& record : records) {
        ASSERT_EQ(write(record), 1) << std::hex << record.address;
        // The CRC is chained across records and covers every byte sent, as the programmer computes
        // it over `count` bytes.
        crc = kestrel::support::crc32(record.bytes, crc);
        count += static_cast<std::uint32_t>(record.bytes.size());
    }
    EXPECT_EQ(programmer_crc(count), crc);
    // The commit answers nothing; its result is read afterwards as status text.
    EXPECT_TRUE(exchange({0x1F, 1}, k_channel_interface_control).payload.empty());
    EXPECT_EQ(text_of(k_channel_interface_control, 0x20), "FIRMWARE UPDATED SUCCESSFULLY");
    EXPECT_EQ(firmware_text(), "8.15");
    // The success text is reported once; the next read says "NO UPDATE".
    EXPECT_EQ(text_of(k_channel_interface_control, 0x20), "NO UPDATE");
    EXPECT_TRUE(exchange({0x3D}, k_channel_interface).send);
    // One flash write for each record.
    EXPECT_EQ(state_.counters.firmware_writes, records.size());
    // Channel 1's 0x20 is still the device information.
    EXPECT_EQ(text_of(k_channel_interface, 0x20).rfind("K&X,12,", 0), 0u);
}

TEST_F(StagedUpdate, WritesGoOnlyToSectorsErasedSinceTheLastCommit) {
    const auto records = staged_records(900, 64);
    // Nothing has been erased yet, so the write is refused.
    EXPECT_EQ(write(records[0]), 0);
    EXPECT_EQ(text_of(k_channel_interface_control, 0x20), "NO UPDATE");
    state_.faults.fw_erase_fail = 1;
    // The fault fails this one erase, which leaves the sector unwritable.
    EXPECT_EQ(first_byte({0x05, 16}), 0);
    EXPECT_EQ(write(records[0]), 0);
    EXPECT_EQ(first_byte({0x05, 16}), 1);
    EXPECT_EQ(write(records[0]), 1);
    EXPECT_EQ(first_byte({0x05, 24}), 0);  // no such staging sector
    exchange({0x1F, 1}, k_channel_interface_control);
    // A commit closes the staging sectors, so writes need a fresh erase.
    EXPECT_EQ(write(records[1]), 0);
    EXPECT_EQ(first_byte({0x05, 16}), 1);
    EXPECT_EQ(first_byte({0x05, 23}), 1);
    // Outside the staging area, or a count that is not what came.
    const kestrel::firmware::DataRecord beyond{0x80000, Bytes(8, 1)};
    EXPECT_EQ(write(beyond), 0);
    // Staged address 0 with a count of 8, but only two bytes carried.
    EXPECT_EQ(first_byte({0x07, 0xF0, 0x09, 0x00, 0x00, 0x00, 0x08, 1, 2}), 0);
    EXPECT_EQ(write(records[1]), 1);
}

// ---- the files the update reads ----------------------------------------

TEST(FirmwareFiles, TheFileReadsBackAsTheImageWithItsMarkerAtTheSectionsBase) {
    // Every section places at its accepted range's base, into a 2048-byte buffer that starts
    // erased.
    for (const int section : {2, 3, 5, 6}) {
        const FirmwareImageSpec spec{.section = section, .version = 1234, .bytes = 1000, .erased_runs = {{448, 224}}};
        const auto file = kestrel::firmware::read_srecords(kestrel::testing::firmware_srecord_text(spec));
        ASSERT_TRUE(file.ok()) << file.error().text();
        const meridian::AddressRange range = meridian::accepted_range(section, meridian::k_family_kestrel);
        EXPECT_EQ(kestrel::testing::firmware_base(spec), range.base);
        Bytes buffer(2048, 0xFF);
        const auto placed = kestrel::firmware::place_records(file.records(), range.base, range.last, buffer);
        ASSERT_EQ(placed.image_length, 1000u) << "section " << section;
        buffer.resize(placed.image_length);
        EXPECT_EQ(buffer, kestrel::testing::firmware_image_bytes(spec));
        // The marker is "KFWV" at offset 0x100, followed by the version 1234 (0x04D2) as four
        // big-endian bytes.
        EXPECT_EQ(Bytes(buffer.begin() + 0x100, buffer.begin() + 0x108), (Bytes{'K', 'F', 'W', 'V', 0, 0, 0x04, 0xD2}));
        // The only 0xFF bytes are the 224-byte erased run, so the run was kept as written and the
        // rest of the image is filled.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xFF), 224) << "only the erased run reads erased";
    }
}

TEST(FirmwareFiles, AnImageWithoutAVersionHasNoMarkerAndOneWithAVersionIsLongEnoughForIt) {
    const Bytes plain = kestrel::testing::firmware_image_bytes({.section = 5, .version = 0, .bytes = 0x400});
    // With version 0, no marker is written.
    EXPECT_NE(Bytes(plain.begin() + 0x100, plain.begin() + 0x104), (Bytes{'K', 'F', 'W', 'V'}));
    // A 16-byte image with a version grows to 0x108 bytes, just enough to hold the marker and
    // version.
    EXPECT_EQ(kestrel::testing::firmware_image_bytes({.section = 5, .version = 100, .bytes = 16}).size(), 0x108u);
}

// ---- the text face ------------------------------------------------------

TEST(InterfaceFirmwareControl, FaultsAndStartingStateHaveKeys) {
    // Every fault key is set to a distinct value, so a key applied to the wrong field would show.
    Faults faults;
    apply_fault_setting(faults, "fw_blank_check_fail", "1");
    apply_fault_setting(faults, "fw_crc_mismatch", "2");
    apply_fault_setting(faults, "fw_drop_reboot", "3");
    apply_fault_setting(faults, "fw_reboot_silence_ms", "1500");
    apply_fault_setting(faults, "fw_power_loss_after_erase", "4");
    apply_fault_setting(faults, "fw_erase_fail", "5");
    EXPECT_EQ(faults.fw_blank_check_fail, 1);
    EXPECT_EQ(faults.fw_crc_mismatch, 2);
    EXPECT_EQ(faults.fw_drop_reboot, 3);
    EXPECT_EQ(faults.fw_reboot_silence, std::chrono::milliseconds(1500));
    EXPECT_EQ(faults.fw_power_loss_after_erase, 4);
    EXPECT_EQ(faults.fw_erase_fail, 5);

    ProgrammerConfig config;
    // The spec keys set the reboot time, both firmware versions, and a start in the bootloader.
    parse_programmer_spec("ip=127.0.0.2,reboot_ms=50,boot_version=321,app_version=456,bootloader=1", config);
    EXPECT_EQ(config.identity.reboot_duration, std::chrono::milliseconds(50));
    EXPECT_EQ(config.device.firmware.bootloader_version, 321u);
    EXPECT_EQ(config.device.firmware.application_version, 456u);
    EXPECT_TRUE(config.device.firmware.in_bootloader);
    EXPECT_NE(describe_device(1, config.device).find("firmware=321/0/456:bootloader"), std::string::npos);
    EXPECT_NE(describe_counters(Counters{}).find("firmware_reboots=0"), std::string::npos);
}

TEST_F(InterfaceFirmware, AProgrammerStartedInItsBootloaderNeedsAValidApplicationToLeaveIt) {
    // The device starts in the bootloader with only an application version set.
    parse_device_spec("bootloader=1,app_version=450", state_.device);
    EXPECT_EQ(version(2), 0u);
    // A reboot alone does not leave the bootloader here.
    ASSERT_TRUE(reboot());
    EXPECT_TRUE(in_bootloader());
    // A full section 5 update brings the programmer out and running the new version.
    EXPECT_EQ(update({.section = 5, .version = 460}), Step::done);
    EXPECT_EQ(version(2), 460u);
}

}  // namespace
