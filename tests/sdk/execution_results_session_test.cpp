// SPDX-License-Identifier: MIT
// What a run leaves behind, through the exports against the simulator: the
// programming metrics file worked out from the timing record the programmer
// sent (computed here on its own from that very document), and the screen
// as a bitmap that an image reader opens.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KestrelControlSDK.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "image_maker.h"
#include "run_timing.h"
#include "simulator.h"

namespace {

using Json = nlohmann::ordered_json;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;

// Feature codes for the metrics file and the screen capture, passed to kestrelSpecialFeatures
// after a cast to int32_t.
constexpr std::uint32_t k_metrics = 0xA5002004;
constexpr std::uint32_t k_display = 0xA5001101;

// Parses a tick count written as hex text: the first 8 digits give the high 32 bits and the rest
// the low bits. For example, "0000000100000010" gives (1 << 32) | 0x10 = 4294967312.
std::uint64_t ticks(const Json& text) {
    const std::string digits = text.get<std::string>();
    return std::stoull(digits.substr(0, 8), nullptr, 16) << 32 | std::stoull(digits.substr(8), nullptr, 16);
}

// The figures a metrics file must hold for this timing record, worked out
// from the record alone: tick counts over the frequency, sums over the
// blocks, bytes over time.
struct Expected {
    // Time sums are in whole tick-count-over-frequency units; the byte counts are copied from the
    // record.
    std::int64_t program = 0, write = 0, read = 0, overlap = 0, bytes = 0, write_bytes = 0, read_bytes = 0;
};

// Recomputes the metrics from the simulator's timing document alone, so the test does not rely on
// the SDK's own arithmetic.
Expected expected_from(const Json& record) {
    const Json& root = record["kxsettings"];
    const std::uint64_t frequency = root["sap_execution_timing"]["sap_execution_tick_frequency"].get<std::uint64_t>();
    const int blocks = root["sap_execution_timing"]["total_number_of_algorithm_blocks"].get<int>();
    Expected e;
    for (int b = 1; b <= blocks; ++b) {
        char name[32];
        // Block names use two upper-case hex digits: block 1 is "sap_alg_block_01_timing" and
        // block 10 would be "sap_alg_block_0A_timing".
        std::snprintf(name, sizeof name, "sap_alg_block_%02X_timing", b);
        const Json& block = root[name];
        // Each block's ticks are divided by the frequency with integer division before summing, so
        // remainders are dropped per block and never add up across blocks.
        const auto units = [&](const char* value) { return static_cast<std::int64_t>(ticks(block[value]) / frequency); };
        e.program += units("programming_metric_programming_time_after_processing");
        e.write += units("programming_metric_block_write_time");
        e.read += units("programming_metric_block_read_time");
        e.overlap += units("programming_metric_overlapped_write_and_programming_time");
    }
    const Json& data = root["sap_execution_data"];
    e.bytes = data["programming_metric_total_programming_bytes"].get<std::int64_t>();
    e.write_bytes = data["programming_metric_block_write_bytes"].get<std::int64_t>();
    e.read_bytes = data["programming_metric_block_read_bytes"].get<std::int64_t>();
    return e;
}

// Bytes per unit scaled by 1000 and truncated toward zero. For example, 6000 bytes over 3000 units
// gives 2000. Zero or negative units give 0 instead of dividing.
std::int64_t rate(std::int64_t bytes, std::int64_t units) {
    return units > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / static_cast<double>(units) * 1000.0) : 0;
}

class ExecutionResults : public ::testing::Test {
protected:
    // KESTREL_REGISTRY is set to a file in this test's own folder, replacing any earlier value.
    void SetUp() override { setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1); }
    void TearDown() override { disconnectFromAllKestrels(); }

    int connect() {
        ProgrammerConfig config;
        config.ip = "127.0.0.2";
        config.identity.model_code = 13;
        id_ = sim_.add_programmer(config);
        return connectToKestrel(config.ip.c_str());
    }

    // Stores a generated image of four blocks and runs it to its end.
    void run_image(int h) {
        kestrel::image_maker::ImageSpec spec;
        spec.description = "Timed image";
        // Four blocks whose first pattern arguments are 6000, 7000, 8000 and 9000, with block
        // indexes 0 to 3 as the second argument.
        for (std::uint32_t b = 0; b < 4; ++b) spec.blocks.push_back(kestrel::image_maker::pattern(6000 + 1000 * b, b));
        const std::string file = dir_.file("timed.img");
        ASSERT_TRUE(kestrel::image_maker::write_image_file(file, spec));
        const int number = addKestrelImage(h, 1, 0, file.c_str());
        ASSERT_GT(number, 0);
        ASSERT_TRUE(startImageExecution(h, number));
        // Polls until the status export reports 1. After 1000 polls the assertion fails instead of
        // looping forever on a run that never ends.
        for (int polls = 0; checkKestrelExecutionStatus(h) != 1; ++polls) ASSERT_LT(polls, 1000);
    }

    Json timing_record() {
        std::string text;
        sim_.with_state(id_, [&](kestrel::sim::ProgrammerState& state) {
            text = kestrel::sim::execution_timing_document(state.device);
        });
        return Json::parse(text);
    }

    bool write_metrics(const std::string& path) {
        // The metrics path goes in the first pointer and the text "Results" in the second.
        return kestrelSpecialFeatures(static_cast<int32_t>(k_metrics), 0, 0, 0, 0, const_cast<char*>(path.c_str()),
                                      const_cast<char*>("Results")) != 0;
    }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
    int id_ = 0;
};

TEST_F(ExecutionResults, MetricsFileHoldsWhatTheTimingRecordImplies) {
    const int h = connect();
    ASSERT_EQ(h, 1);
    run_image(h);
    const std::string path = dir_.file("metrics.json");
    {
        std::ofstream out(path);
        // The file is seeded with a station section, so the check at the end can show that writing
        // metrics keeps sections it does not own.
        out << R"({"kxsettings":{"station":{"line":"4"}}})";
    }
    ASSERT_TRUE(write_metrics(path));
    const Expected e = expected_from(timing_record());
    // A zero programming sum would make the rate check trivially 0 on both sides.
    ASSERT_GT(e.program, 0);

    // Python's json module reads the file as it is.
    EXPECT_EQ(kestrel::testing::run_program("/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1]))", path}),
              0);
    std::ifstream in(path);
    const Json file = Json::parse(in);
    const Json& results = file["kxsettings"]["results"];
    EXPECT_EQ(results["cprog_result"], 0);
    // The file's millisecond fields equal the unit sums divided by 1000 in integer division.
    EXPECT_EQ(results["programming time (ms)"], e.program / 1000);
    EXPECT_EQ(results["download only time (ms)"], e.write / 1000);
    EXPECT_EQ(results["overlapped download/programming time (ms)"], e.overlap / 1000);
    EXPECT_EQ(results["block read time (ms)"], e.read / 1000);
    EXPECT_EQ(results["number of bytes programmed"], e.bytes);
    EXPECT_EQ(results["number of block write bytes"], e.write_bytes);
    EXPECT_EQ(results["ram write rate (kb/s)"], rate(e.write_bytes, e.write));
    EXPECT_EQ(results["flash programming rate (kb/s)"], rate(e.bytes, e.program));
    EXPECT_EQ(results["ram read rate (kb/s)"], rate(e.read_bytes, e.read));
    EXPECT_EQ(file["kxsettings"]["programming time (ms)"]["results"], e.program / 1000);
    EXPECT_EQ(file["kxsettings"]["station"]["line"], "4") << "the file's other sections stay";
}

TEST_F(ExecutionResults, ScreenComesBackAsABitmapAnImageReaderOpens) {
    const int h = connect();
    ASSERT_EQ(h, 1);
    const std::string old_folder = std::filesystem::current_path().string();
    // The display feature saves Kestrel_Display.bmp in the current folder. The folder is switched
    // to the test folder for the call and restored before the ASSERT, so a failure does not leave
    // the process there.
    std::filesystem::current_path(dir_.path());
    const char* bitmap = nullptr;
    std::int32_t size = 0;
    const bool shown = kestrelSpecialFeatures(static_cast<int32_t>(k_display), 1, 0, 0, 0, &bitmap, &size);
    std::filesystem::current_path(old_folder);
    ASSERT_TRUE(shown);
    // 54 bytes of BMP headers plus 480 × 272 pixels at 3 bytes each: 54 + 391680 = 391734. Each
    // row of 1440 bytes is already a multiple of 4, so no row padding is added.
    EXPECT_EQ(size, 54 + 480 * 272 * 3);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(std::string(bitmap, 2), "BM");
    const std::string saved = dir_.file("Kestrel_Display.bmp");
    std::ifstream in(saved, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // The saved file must match the returned buffer byte for byte.
    EXPECT_EQ(content, std::string(bitmap, static_cast<std::size_t>(size)));
    // A standard reader takes it whole: 480 x 272, 24-bit colour, more than one colour on the screen.
    EXPECT_EQ(kestrel::testing::run_program(
                  "/usr/bin/python3",
                  {"-c",
                   "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                   "sys.exit(0 if im.size == (480, 272) and im.mode == 'RGB' and len(im.getcolors(1 << 16)) > 1 else 1)",
                   saved}),
              0);
}

TEST_F(ExecutionResults, AScreenOfAnotherSizeLeavesBothReferencesAlone) {
    const int h = connect();
    ASSERT_EQ(h, 1);
    // The simulator is told to send a 100-byte screen, which does not fit the expected size.
    sim_.with_state(id_, [](kestrel::sim::ProgrammerState& state) { state.device.result_faults.screen_bytes = 100; });
    // The sentinel values "before" and -7 reveal any write to either output, even a partial one.
    const char* untouched = "before";
    std::int32_t size = -7;
    EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_display), 0, 0, 0, 0, &untouched, &size));
    EXPECT_STREQ(untouched, "before");
    EXPECT_EQ(size, -7);
}

}  // namespace
