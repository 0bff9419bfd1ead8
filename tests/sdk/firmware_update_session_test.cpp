// SPDX-License-Identifier: MIT
// Interface firmware updates as a host sees them: connecting to a simulated
// programmer finds newer firmware files in the SDK's folder, updates the
// programmer, and reports progress through the host's callback and failures
// through the connect's error code. Each test is a process of its own, since
// what an update leaves behind (a sequence that failed twice) lasts for the
// process. Runs inside the test network namespace.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/firmware_files.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {

using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::testing::FirmwareImageSpec;

// Feature numbers handed to kestrelSpecialFeatures as its first argument: with the first the
// library takes a path string as its reference, with the second a function pointer for the
// progress callback, and with the third the mode in its value argument (1 forces the update and 2
// skips identification, as the mode test shows).
constexpr std::uint32_t k_home_path = 0x58006000;
constexpr std::uint32_t k_progress_callback = 0x58006001;
constexpr std::uint32_t k_update_mode = 0x58006002;
// The code that getErrorCode returns after a connect in which any update step failed; the
// refused-checksum test also checks its description.
constexpr std::int32_t k_update_failed = -31;
// The mode test takes command 7 on the framework channel as the sign that identification ran. The
// two-failures test counts command 0x05 on the status channel once for each attempt of the staged
// sequence.
constexpr std::uint8_t k_framework_channel = 26;
constexpr std::uint8_t k_status_channel = 2;
constexpr const char* k_address = "127.0.0.2";
// The last progress line of an update that finished; the tests read it being present as success.
constexpr const char* k_all_steps = "All steps completed successfully.";

// Progress texts in the order they arrive. They are global because the callback is a plain
// function pointer with no context. SetUp and reconnect clear them, so each check sees the texts
// of one connect only.
std::vector<std::string> g_texts;
void record_progress(const char* text) { g_texts.emplace_back(text); }

// A host that reaches back into the library from its progress callback.
std::vector<std::int32_t> g_calls_from_callback;
// Callback for the refusal test. It records the text as record_progress does, then tries to open a
// connection and to close one from inside the update. It stores both returned codes, two per text,
// while the result of disconnectFromAllKestrels in between is not kept.
void call_back_in(const char* text) {
    g_texts.emplace_back(text);
    g_calls_from_callback.push_back(connectToKestrel("127.0.0.2"));
    disconnectFromAllKestrels();
    g_calls_from_callback.push_back(disconnect_from_kestrelarcion(1));
}

// A linear search, used where only the presence of a progress line matters and not its position.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class FirmwareUpdateSession : public ::testing::Test {
protected:
    // Each test gets its own registry file, TMPDIR and firmware folder under a fresh temporary
    // directory. The home path and the callback are set before any connect, so the first connect's
    // progress already reaches g_texts.
    void SetUp() override {
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        // The search also looks under the temporary folder: keep it private.
        std::filesystem::create_directories(dir_.file("tmp"));
        setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
        std::filesystem::create_directories(folder());
        const std::string home = folder() + "/home";
        // Both features return 1 on success; a failed ASSERT here stops the test before its body
        // runs.
        ASSERT_EQ(kestrelSpecialFeatures(k_home_path, 0, 0, 0, 0, const_cast<char*>(home.c_str()), nullptr), 1);
        ASSERT_EQ(kestrelSpecialFeatures(k_progress_callback, 0, 0, 0, 0, reinterpret_cast<void*>(&record_progress),
                                         nullptr), 1);
        g_texts.clear();
    }
    // gtest runs TearDown before the fixture's members are destroyed, so connections close while
    // the simulator still exists.
    void TearDown() override { disconnectFromAllKestrels(); }

    std::string folder() const { return dir_.file("firmware"); }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    // Registers one simulated programmer at k_address with a model code, a reported version string
    // and a short 300 ms reset. It returns the simulator id that with_state, counters and
    // set_faults take. Model 13 takes the application/bootloader path here and model 12 the
    // staging-area path.
    int add_programmer(int model, const char* version) {
        ProgrammerConfig config;
        config.ip = k_address;
        config.identity.name = "Line1";
        config.identity.model_code = model;
        config.identity.firmware_version = version;
        config.identity.reset_duration = std::chrono::milliseconds(300);
        return sim_.add_programmer(config);
    }

    // A 4096-byte section-5 image with one erased run given as {1024, 1200}. The version number
    // shows in progress texts as major.minor: 901 is announced as "9.01".
    void write_application(const std::string& name, std::uint32_t version) {
        FirmwareImageSpec spec{.section = 5, .version = version, .bytes = 4096, .erased_runs = {{1024, 1200}}};
        ASSERT_TRUE(kestrel::testing::write_firmware_file(file(name), spec));
    }
    // A 2048-byte section-2 image with no erased runs, announced as "Updating Bootloader ...".
    void write_bootloader(const std::string& name, std::uint32_t version) {
        FirmwareImageSpec spec{.section = 2, .version = version, .bytes = 2048};
        ASSERT_TRUE(kestrel::testing::write_firmware_file(file(name), spec));
    }

    // A reconnect runs identification, and with it the firmware search, again.
    std::int32_t reconnect() {
        disconnectFromAllKestrels();
        // Cleared between the disconnect and the new connect, so the checks that follow see only
        // texts from this connect.
        g_texts.clear();
        return connectToKestrel(k_address);
    }

    bool in_bootloader(int id) {
        bool result = false;
        // The lambda runs inside with_state; the flag is copied out through the reference capture.
        sim_.with_state(id, [&](kestrel::sim::ProgrammerState& state) { result = state.device.firmware.in_bootloader; });
        return result;
    }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
};

TEST_F(FirmwareUpdateSession, ConnectUpdatesTheApplicationToTheNewestFileOnce) {
    const int id = add_programmer(13, "9.00");
    // The 9.01 file is written first and 8.99 second, so the choice cannot depend on write order.
    // 8.99 is older than the running 9.00, and 9.01 wins as the newest.
    write_application("kestrelqxmeridappens.0901", 901);
    write_application("kestrelqxmeridappens.0899", 899);

    const std::int32_t handle = connectToKestrel(k_address);
    // Each test runs in its own process, so the first connection takes handle 1.
    ASSERT_EQ(handle, 1);
    EXPECT_EQ(getNumberOfErrors(handle), 0);
    const std::string path = file("kestrelqxmeridappens.0901");
    const std::vector<std::string> expected = {
        "Updating Application to firmware version 9.01...",
        "Loading srec from " + path,
        "Successfully found " + path,
        "Erasing internal application checksum ... ",
        "Programming Application firmware ...",
        "Rebooting ... ",
        " ",
        k_all_steps,
    };
    EXPECT_EQ(g_texts, expected);
    EXPECT_STREQ(getFirmwareVersion(handle), "9.01") << "the programmer runs the new application";
    sim_.with_state(id, [](kestrel::sim::ProgrammerState& state) {
        EXPECT_EQ(state.device.firmware.application_version, 901u) << "what identification reads as its version";
    });
    // 4096 bytes in chunks of 1200, up to and including the chunk past the
    // end; the application section writes its erased chunks as well.
    EXPECT_EQ(sim_.counters(id).firmware_writes, 5u);

    // The counters are not reset, so a reboot count of 1 is the first connect's reboot alone: the
    // second connect neither updates nor reboots.
    EXPECT_EQ(reconnect(), 1);
    EXPECT_TRUE(g_texts.empty()) << "9.01 is not older than the newest file";
    EXPECT_EQ(sim_.counters(id).firmware_reboots, 1u);
}

TEST_F(FirmwareUpdateSession, CallsFromTheProgressCallbackAreRefusedAndTheUpdateGoesOn) {
    add_programmer(13, "9.00");
    write_application("kestrelqxmeridappens.0901", 901);
    // Replaces record_progress for this test only, so g_texts is still filled, by call_back_in.
    ASSERT_EQ(kestrelSpecialFeatures(k_progress_callback, 0, 0, 0, 0, reinterpret_cast<void*>(&call_back_in), nullptr),
              1);

    EXPECT_EQ(connectToKestrel(k_address), 1);
    ASSERT_FALSE(g_texts.empty());
    EXPECT_EQ(g_texts.back(), k_all_steps);
    // Every callback pushes two codes, so the vector holds twice as many entries as texts, and
    // every entry must be 0 (refused).
    EXPECT_EQ(g_calls_from_callback, std::vector<std::int32_t>(2 * g_texts.size(), 0))
        << "the update's connection may not be replaced or closed under it";
    EXPECT_STREQ(getFirmwareVersion(1), "9.01");
}

TEST_F(FirmwareUpdateSession, UpdateModesDecideWhetherToCompareAndWhetherToIdentify) {
    const int id = add_programmer(13, "9.01");
    write_application("kestrelqxmeridappens.0901", 901);

    // Reported 9.01 against a 901 file: the versions are equal, so the default mode leaves it
    // alone.
    EXPECT_EQ(connectToKestrel(k_address), 1);
    EXPECT_TRUE(g_texts.empty()) << "a programmer at the file's version is not updated";

    ASSERT_EQ(kestrelSpecialFeatures(k_update_mode, 1, 1, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(reconnect(), 1);
    ASSERT_FALSE(g_texts.empty());
    EXPECT_EQ(g_texts.back(), k_all_steps) << "mode 1 forces the update";

    ASSERT_EQ(kestrelSpecialFeatures(k_update_mode, 1, 2, 0, 0, nullptr, nullptr), 1);
    // Reset so that count_executed below covers only the mode-2 connect and not the earlier
    // identifications.
    sim_.reset_counters(id);
    EXPECT_EQ(reconnect(), 1);
    EXPECT_TRUE(g_texts.empty());
    EXPECT_EQ(sim_.count_executed(id, k_framework_channel, 7), 0u) << "mode 2 does not even identify";
    EXPECT_STREQ(getFirmwareVersion(1), "9.01");
}

TEST_F(FirmwareUpdateSession, FailedBlankCheckLeavesTheProgrammerInItsBootloaderUntilTheNextConnect) {
    const int id = add_programmer(13, "9.00");
    write_bootloader("kestrelqxmeridbootpens.0901", 901);
    write_application("kestrelqxmeridappens.0900", 900);
    kestrel::sim::Faults faults;
    // A fault value of 1 fails one blank check; the reconnect below then succeeds.
    faults.fw_blank_check_fail = 1;
    sim_.set_faults(id, faults);

    const std::int32_t handle = connectToKestrel(k_address);
    // Handle 0 in the getErrorCode calls below reads the library-wide code, not a connection's
    // own.
    EXPECT_NE(handle, 0) << "the programmer answers; the handle comes back with the failure";
    EXPECT_TRUE(contains(g_texts, "Error during blank check."));
    EXPECT_FALSE(contains(g_texts, k_all_steps));
    // The application file equals the reported 9.00 but would still count as older once the
    // programmer sits in its bootloader (see the next test); its text being absent shows the
    // sequence stopped after the bootloader failure.
    EXPECT_FALSE(contains(g_texts, "Updating Application to firmware version 9.00..."))
        << "nothing more is written to a programmer whose bootloader update failed";
    EXPECT_EQ(getErrorCode(0, 1), k_update_failed);
    EXPECT_TRUE(in_bootloader(id));

    EXPECT_NE(reconnect(), 0);
    EXPECT_EQ(g_texts.front(), "Updating Bootloader to firmware version 9.01...");
    EXPECT_EQ(g_texts.back(), k_all_steps);
    EXPECT_FALSE(in_bootloader(id)) << "the repaired bootloader starts the application it kept";
    // A successful update puts the code back to 0.
    EXPECT_EQ(getErrorCode(0, 1), 0);
}

TEST_F(FirmwareUpdateSession, ProgrammerLeftInItsBootloaderGetsItsApplicationWhateverTheVersions) {
    const int id = add_programmer(13, "9.00");
    // Puts the programmer in the state a failed update leaves: running its bootloader with the
    // application record erased.
    sim_.with_state(id, [](kestrel::sim::ProgrammerState& state) {
        state.device.firmware.in_bootloader = true;
        state.device.firmware.application_record_erased = true;
    });
    write_application("kestrelqxmeridappens.0900", 900);

    EXPECT_NE(connectToKestrel(k_address), 0);
    EXPECT_EQ(g_texts.front(), "Updating Application to firmware version 9.00...")
        << "an application in the bootloader counts as older than any file";
    EXPECT_EQ(g_texts.back(), k_all_steps);
    EXPECT_FALSE(in_bootloader(id));
    EXPECT_STREQ(getFirmwareVersion(1), "9.00");
}

// An outage longer than the send time-out fails the update within its
// time-outs (a shorter one is ridden out by the retransmissions).
TEST_F(FirmwareUpdateSession, PowerLostAfterAnEraseFailsTheUpdateWithoutHanging) {
    const int id = add_programmer(13, "9.00");
    write_bootloader("kestrelqxmeridbootpens.0901", 901);
    kestrel::sim::Faults faults;
    // The fault cuts power after an erase, and an 8 s reboot keeps the programmer silent past the
    // send time-out.
    faults.fw_power_loss_after_erase = 1;
    sim_.set_faults(id, faults);
    sim_.with_state(id, [](kestrel::sim::ProgrammerState& state) {
        state.identity.reboot_duration = std::chrono::seconds(8);
    });

    EXPECT_NE(connectToKestrel(k_address), 0);
    EXPECT_TRUE(contains(g_texts, "Error during blank check."));
    EXPECT_FALSE(contains(g_texts, k_all_steps));
    EXPECT_EQ(getErrorCode(0, 1), k_update_failed);

    // Undoes the outage: normal reboot time, and offline_until set to now so the programmer
    // answers at once.
    sim_.with_state(id, [](kestrel::sim::ProgrammerState& state) {
        state.identity.reboot_duration = std::chrono::milliseconds(300);
        state.offline_until = std::chrono::steady_clock::now();  // the power is back
    });
    EXPECT_TRUE(in_bootloader(id));
    EXPECT_NE(reconnect(), 0);
    EXPECT_EQ(g_texts.back(), k_all_steps) << "the next connect finishes the job";
    EXPECT_FALSE(in_bootloader(id));
}

TEST_F(FirmwareUpdateSession, RefusedChecksumIsReportedByTheConnect) {
    const int id = add_programmer(13, "9.00");
    write_application("kestrelqxmeridappens.0901", 901);
    kestrel::sim::Faults faults;
    // With the checksum refused, the update has to stop before any reboot.
    faults.fw_crc_mismatch = 1;
    sim_.set_faults(id, faults);

    const std::int32_t handle = connectToKestrel(k_address);
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(contains(g_texts, "Writing Application checksum : ERROR!!!"));
    EXPECT_FALSE(contains(g_texts, k_all_steps));
    // The code is recorded both on the connection's handle and library-wide (handle 0).
    EXPECT_EQ(getErrorCode(handle, 1), k_update_failed);
    EXPECT_EQ(getErrorCode(0, 1), k_update_failed);
    EXPECT_STREQ(getDescriptionOfErrorCode(handle, k_update_failed),
                 "Error occurred during the firmware update of a Kestrel");
    EXPECT_EQ(sim_.counters(id).firmware_reboots, 0u) << "no reboot into an image the programmer refused";
}

TEST_F(FirmwareUpdateSession, RebootThatNeverComesBackFailsWithinItsLimit) {
    const int id = add_programmer(13, "9.00");
    write_application("kestrelqxmeridappens.0901", 901);
    kestrel::sim::Faults faults;
    faults.fw_drop_reboot = 1;
    // The programmer stays silent for 60 s after the dropped reboot. The 55 s bound below can only
    // pass if the library's own wait ends first.
    faults.fw_reboot_silence = std::chrono::seconds(60);
    sim_.set_faults(id, faults);

    // Only the connect is timed, so the bound covers the update's reboot wait.
    const auto started = std::chrono::steady_clock::now();
    const std::int32_t handle = connectToKestrel(k_address);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(contains(g_texts, "Error rebooting."));
    EXPECT_FALSE(contains(g_texts, k_all_steps));
    EXPECT_EQ(getErrorCode(0, 1), k_update_failed);
    EXPECT_LT(took, std::chrono::seconds(55)) << "the wait for the reboot ends at its limit, not the programmer's";
    (void)handle;
}

// The image of a programmer below model 13 starts at address 0 of its staging area.
void write_staged_image(const std::string& path, std::uint32_t version) {
    // A 6000-byte section-5 image. Every record address is moved down by the image base, so a
    // record at base+0x100 is written at 0x100. The records are then written as S-records to the
    // path.
    FirmwareImageSpec spec{.section = 5, .version = version, .bytes = 6000};
    std::vector<kestrel::firmware::DataRecord> records = kestrel::testing::firmware_records(spec);
    const std::uint32_t base = kestrel::testing::firmware_base(spec);
    for (auto& record : records) record.address -= base;
    std::ofstream(path) << kestrel::firmware::write_srecords(records);
}

TEST_F(FirmwareUpdateSession, OlderProgrammerIsUpdatedThroughItsStagingArea) {
    add_programmer(12, "4.10");
    // File suffix 411 against reported "4.10": newer, so the staged path runs and announces
    // nothing but the texts below.
    write_staged_image(file("kestrelsap12ens.411"), 411);

    const std::int32_t handle = connectToKestrel(k_address);
    ASSERT_EQ(handle, 1);
    const std::vector<std::string> expected = {
        "Success.", "Transmitting firmware to target ...", "Updating main firmware", k_all_steps};
    EXPECT_EQ(g_texts, expected);
    EXPECT_STREQ(getFirmwareVersion(handle), "4.11");
    EXPECT_EQ(getErrorCode(handle, 1), 0);
}

TEST_F(FirmwareUpdateSession, OlderSequenceFailingTwiceIsNotTriedAgainInThisProcess) {
    const int id = add_programmer(12, "4.10");
    write_staged_image(file("kestrelsap12ens.411"), 411);
    kestrel::sim::Faults faults;
    // Two erase failures: the first attempt fails, the library resets the programmer and tries
    // once more, and that attempt fails too.
    faults.fw_erase_fail = 2;
    sim_.set_faults(id, faults);

    connectToKestrel(k_address);
    const std::vector<std::string> expected = {
        "Success.", "Flash Erase Failed. Result = $00", "Resetting Kestrel, please wait.",
        "Success.", "Flash Erase Failed. Result = $00"};
    EXPECT_EQ(g_texts, expected);
    EXPECT_EQ(sim_.count_executed(id, k_status_channel, 0x05), 2u);

    // The reconnect's result is not checked; the point is that no texts appear and 0x05 is not
    // sent again.
    reconnect();
    EXPECT_TRUE(g_texts.empty()) << "no further attempt once the sequence failed twice";
    EXPECT_EQ(sim_.count_executed(id, k_status_channel, 0x05), 2u);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
}

}  // namespace
