// SPDX-License-Identifier: MIT
// The update of an older Wayfinder probe, end to end: the simulator plays the
// probe behind the USB driver test double, which this process loads as its
// driver library; the probe is opened through the port manager as a caller
// of the link layer would. The tests share a process: each makes its own
// firmware layer, closes what it opened and leaves TMPDIR as it found it.
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "firmware/firmware_update.h"
#include "firmware/srecord.h"
#include "firmware/update_progress.h"
#include "firmware/wayfinder_update.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "simulator.h"
#include "support/checksums.h"

namespace {

using namespace kestrel;
using firmware::WayfinderImage;

constexpr int k_first_wayfinder_port = 21;
// These are offsets into the simulated probe's memory. probe_block copies k_wayfinder_block_bytes
// from there.
constexpr std::uint16_t k_updated_block = 0x4000;
constexpr std::uint16_t k_factory_block = 0xC000;

// An image whose version characters say 1.28; its last two bytes (key and
// checksum) are left to the update.
WayfinderImage new_image() {
    WayfinderImage image;
    // A varying byte pattern, so a byte written at the wrong offset shows up in the block
    // comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const char version[] = "1.28";
    // The update later reports "Version is 1.28", which is read from these four characters at
    // 0x58.
    for (std::size_t i = 0; i < 4; ++i) image[0x58 + i] = static_cast<std::uint8_t>(version[i]);
    image[image.size() - 2] = 0xFF;
    image[image.size() - 1] = 0xFF;
    return image;
}

std::vector<firmware::DataRecord> records_of(const WayfinderImage& image, std::size_t bytes, std::uint32_t base) {
    std::vector<firmware::DataRecord> records;
    // The image is cut into 32-byte records, with the last one shorter when `bytes` is not a
    // multiple of 32. Tests pass size-2 so the key and checksum bytes are left out of the file.
    for (std::size_t offset = 0; offset < bytes; offset += 32) {
        const std::size_t count = std::min<std::size_t>(32, bytes - offset);
        records.push_back({static_cast<std::uint32_t>(base + offset),
                           std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                                     image.begin() + static_cast<std::ptrdiff_t>(offset + count))});
    }
    return records;
}

class WayfinderUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry path, the USB simulator socket and the driver folder all point into this
        // test's own temp directory. They are set before LOAD_PORT_DRIVER runs at the end of
        // SetUp.
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        sim_.serve_usb(dir_.file("usb.socket"));
        setenv("KESTREL_USB_SIM_SOCKET", dir_.file("usb.socket").c_str(), 1);
        ports_.set_usb_driver_folder(KESTREL_USB_DOUBLE_DIR);
        ports_.set_network_discovery_enabled(false);
        // Only the update under test may touch the probe: no firmware search.
        ports_.identification().set_announce(false);
        updates_.progress().set_sink([this](std::string_view text) { texts_.emplace_back(text); });

        // The read-back alone asks 8192 questions; every request of an update is counted.
        sim_.set_request_log_capacity(65536);
        sim::ProgrammerConfig config;
        config.usb.enabled = true;
        config.wayfinder_probe = sim::WayfinderProbeConfig{};  // updated image 1.27, factory image 1.20
        probe_ = sim_.add_programmer(config);
        // A failed ASSERT here stops the test before its body runs. TearDown still runs.
        ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, k_first_wayfinder_port));
        ASSERT_EQ(link_.port_class(), link::PortClass::windriver);
    }
    void TearDown() override {
        // Closing the port and the USB devices lets the next test in this process open the probe
        // again from scratch.
        ports_.close_port(link_);
        ports_.close_usb_devices(false);
    }

    // The image of version 1.28, without the key and checksum bytes the update adds.
    std::string write_new_image_file() {
        const WayfinderImage image = new_image();
        return write_update_file(records_of(image, image.size() - 2, 0xF8000));
    }

    // The member pointer chooses which fault counter to arm. Every other counter in the fresh
    // Faults keeps its default, so each call replaces the probe's fault settings as a whole.
    void fail_next(int sim::Faults::*fault, int count) {
        sim::Faults faults;
        faults.*fault = count;
        sim_.set_faults(probe_, faults);
    }

    std::string write_update_file(const std::vector<firmware::DataRecord>& records) {
        // Every call writes the same path, so a later call overwrites an earlier file.
        const std::string path = dir_.file("usbwfarm20_ens.128");
        std::ofstream(path) << firmware::write_srecords(records);
        return path;
    }

    bool update(const std::string& path) {
        firmware::UpdateProgress progress(updates_.progress());
        // records_read_last_ lives in the fixture, so records read by one call are still there for
        // a later call that passes k_data_is_preloaded. Whatever the result, the update must have
        // ended its progress.
        const bool done = firmware::update_wayfinder_probe(link_, path, 0, records_read_last_, progress);
        EXPECT_TRUE(progress.ended());
        return done;
    }

    std::vector<std::uint8_t> probe_block(std::uint16_t block) {
        std::vector<std::uint8_t> bytes;
        sim_.with_probe(probe_, [&](sim::WayfinderProbe& probe) {
            const auto memory = probe.memory().subspan(block, firmware::k_wayfinder_block_bytes);
            bytes.assign(memory.begin(), memory.end());
        });
        return bytes;
    }

    kestrel::testing::TempDir dir_;
    sim::Simulator sim_;
    kestrel::transport::Transports transports_;
    link::ports::PortManager ports_{transports_};
    // transports_ is declared before ports_ and link_ because both are built from it. Members are
    // constructed in declaration order.
    link::Link link_{transports_};
    int probe_ = 0;
    firmware::FirmwareUpdates updates_;
    firmware::WayfinderRecords records_read_last_;
    std::vector<std::string> texts_;
};

TEST_F(WayfinderUpdate, RewritesTheUpdatedBlockAndTheProbeThenReportsTheNewVersion) {
    const WayfinderImage image = new_image();
    const std::vector<std::uint8_t> factory_before = probe_block(k_factory_block);
    const std::string path = write_update_file(records_of(image, image.size() - 2, 0xF8000));

    ASSERT_TRUE(update(path));

    // The expected checksum covers everything except the key and checksum bytes.
    std::uint8_t crc = support::crc8(std::span(image).first(image.size() - 2));
    const char hex[] = "0123456789ABCDEF";
    // The checksum is printed as two uppercase hex digits after '$'.
    const std::string crc_text = std::string(" ($") + hex[crc >> 4] + hex[crc & 0xF] + ") ... Success. ";
    const std::vector<std::string> expected = {
        "Booting Wayfinder to original firmware (please wait) ... ",
        "Success. Version is 1.27.",
        "Wayfinder Cable Rom Versions - 1.27(Updated)/1.20(Original)",
        "Success.",
        "Success.",
        "Programming MCU Flash ... Success.",
        "Programming MCU key in flash ... ",
        crc_text,
        "Programming MCU checksum to flash ... ",
        "Verifying MCU checksum in flash ... ",
        "Resetting Wayfinder to updated firmware ... ",
        "Success. Version is 1.28.",
        "Wayfinder Cable Rom Versions - 1.28(Updated)/1.20(Original)",
        firmware::k_all_steps_completed,
    };
    EXPECT_EQ(texts_, expected);

    // The probe holds the image with key and checksum, agrees with the checksum and runs it.
    std::vector<std::uint8_t> wanted(image.begin(), image.end());
    // The update writes its key byte second to last and the checksum last. Everything before them
    // must match the file.
    wanted[wanted.size() - 2] = 0x88;
    wanted[wanted.size() - 1] = crc;
    EXPECT_EQ(probe_block(k_updated_block), wanted);
    EXPECT_EQ(probe_block(k_factory_block), factory_before);
    sim_.with_probe(probe_, [&](sim::WayfinderProbe& probe) {
        EXPECT_EQ(probe.upgrade_crc8(), crc);
        EXPECT_TRUE(probe.running_updated());
        EXPECT_FALSE(probe.flash_open());
    });
    // A successful run erases 32 times. The retry test below expects 32 + 2 = 34 when two erases
    // fail.
    EXPECT_EQ(sim_.count_executed(probe_, 7, 143), 1u);
    EXPECT_EQ(sim_.count_executed(probe_, 7, 144), 1u);
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 32u);

    // Identifying again reads the version from the running image, so this confirms the probe now
    // runs 1.28.
    ports_.identification().RESET_CABLE(link_);
    ASSERT_FALSE(link_.failed());
    EXPECT_EQ(ports_.identification().interface_major(), 1);
    EXPECT_EQ(ports_.identification().interface_minor(), 28);
}

TEST_F(WayfinderUpdate, ASectorThatWillNotEraseInThreeTriesEndsTheUpdate) {
    const std::string path = write_new_image_file();
    fail_next(&sim::Faults::wf_erase_fail, 3);

    EXPECT_FALSE(update(path));

    ASSERT_FALSE(texts_.empty());
    EXPECT_EQ(texts_.back(), "Flash Erase Failed. Result = $0001");
    // Three tries of the first sector, and nothing programmed.
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 3u);
    EXPECT_EQ(sim_.count_executed(probe_, 7, 10), 0u);
    sim_.with_probe(probe_, [](sim::WayfinderProbe& probe) { EXPECT_FALSE(probe.flash_open()); });
}

TEST_F(WayfinderUpdate, TwoFailedErasesOfASectorAreRetriedAndTheUpdateGoesOn) {
    const std::string path = write_new_image_file();
    fail_next(&sim::Faults::wf_erase_fail, 2);

    EXPECT_TRUE(update(path));
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 34u);
    EXPECT_EQ(texts_.back(), firmware::k_all_steps_completed);
}

// The file check fails before any erase or any 133 request is sent.
TEST_F(WayfinderUpdate, AMissingFileEndsTheUpdateBeforeAnythingIsErased) {
    EXPECT_FALSE(update(dir_.file("usbwfarm20_ens.999")));

    ASSERT_FALSE(texts_.empty());
    EXPECT_EQ(texts_.back(), "Cant find Update file.");
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 0u);
    EXPECT_EQ(sim_.count_executed(probe_, 7, 133), 0u);
}

TEST_F(WayfinderUpdate, ARefusedProgramRequestEndsTheUpdate) {
    const std::string path = write_new_image_file();
    fail_next(&sim::Faults::wf_program_fail, 1);

    EXPECT_FALSE(update(path));

    ASSERT_FALSE(texts_.empty());
    EXPECT_EQ(texts_.back(), "Updating Wayfinder Firmware : ERROR!!!");
    // Only the single refused program request is sent. The update stops there, so no 144 request
    // follows.
    EXPECT_EQ(sim_.count_executed(probe_, 7, 10), 1u);
    EXPECT_EQ(sim_.count_executed(probe_, 7, 144), 0u);
}

TEST_F(WayfinderUpdate, ARetryWithoutAFileNameUsesTheRecordsReadLast) {
    // On the first call, nothing has been read yet, so the preloaded marker finds no records.
    EXPECT_FALSE(update(firmware::k_data_is_preloaded));
    EXPECT_EQ(texts_.back(), "Cant find Update file.");

    const std::string path = write_new_image_file();
    fail_next(&sim::Faults::wf_program_fail, 1);
    ASSERT_FALSE(update(path));
    // The file is deleted so that the retry can succeed only from the records kept in
    // records_read_last_.
    std::filesystem::remove(path);
    texts_.clear();

    EXPECT_TRUE(update(firmware::k_data_is_preloaded));
    EXPECT_EQ(std::count(texts_.begin(), texts_.end(), std::string("Success.")), 1);  // the erase; no file was read
    const std::vector<std::uint8_t> block = probe_block(k_updated_block);
    const WayfinderImage image = new_image();
    EXPECT_TRUE(std::equal(image.begin(), image.end() - 2, block.begin()));
}

TEST_F(WayfinderUpdate, DataOutsideTheBlockIsRefusedOnThisProbe) {
    WayfinderImage image = new_image();
    auto records = records_of(image, image.size() - 2, 0xF8000);
    // These four bytes lie past the block. On this path the whole update is refused before any
    // program request, rather than the stray record being skipped.
    records.push_back({0xFC000, {1, 2, 3, 4}});
    const std::string path = write_update_file(records);

    EXPECT_FALSE(update(path));

    ASSERT_FALSE(texts_.empty());
    EXPECT_EQ(texts_.back(), "The Update File contains invalid data.");
    EXPECT_EQ(sim_.count_executed(probe_, 7, 10), 0u);
}

}  // namespace

// Identification reports the update due when the search folder holds a newer
// file, and the firmware layer runs it; two failed sequences end updates for
// the library.
class WayfinderUpdateOnIdentification : public WayfinderUpdate {
protected:
    void SetUp() override {
        WayfinderUpdate::SetUp();
        // The outer TMPDIR is saved so TearDown can restore it. TMPDIR and the firmware folder
        // both point at dir_, where write_new_image_file puts the file the search must find.
        if (const char* outer = std::getenv("TMPDIR")) outer_tmpdir_ = outer;
        setenv("TMPDIR", dir_.path().c_str(), 1);
        ports_.identification().set_firmware_folder_override(dir_.path());
    }
    void TearDown() override {
        // Later tests make their folders where they did before.
        if (outer_tmpdir_) {
            setenv("TMPDIR", outer_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        WayfinderUpdate::TearDown();
    }

    void identify_with_search() {
        texts_.clear();
        // Announcing on and update_done cleared make identify_and_update search the folder and run
        // any update it finds.
        ports_.identification().set_announce(true);
        ports_.identification().set_update_done(false);
        updates_.identify_and_update(link_);
    }

    std::optional<std::string> outer_tmpdir_;
};

TEST_F(WayfinderUpdateOnIdentification, NewerFileIsInstalledAndTheProbeRunsIt) {
    write_new_image_file();

    identify_with_search();
    ASSERT_FALSE(texts_.empty());
    EXPECT_EQ(texts_.back(), firmware::k_all_steps_completed);
    EXPECT_TRUE(ports_.identification().update_done());
    ports_.identification().RESET_CABLE(link_);
    EXPECT_EQ(ports_.identification().interface_major(), 1);
    EXPECT_EQ(ports_.identification().interface_minor(), 28);
}

TEST_F(WayfinderUpdateOnIdentification, SequenceFailingTwiceIsNotTriedAgainAndLeavesTheLinkFailed) {
    write_new_image_file();
    fail_next(&sim::Faults::wf_erase_fail, 6);  // three tries of the first sector, in each of two runs

    identify_with_search();
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 6u);
    EXPECT_TRUE(updates_.failed_before());
    EXPECT_TRUE(link_.failed());
    EXPECT_EQ(std::count(texts_.begin(), texts_.end(), "Flash Erase Failed. Result = $0001"), 2);

    // failed_before now holds, so this second identification must not send another erase.
    identify_with_search();
    EXPECT_EQ(sim_.count_executed(probe_, 7, 11), 6u) << "no third attempt in this process";
}
