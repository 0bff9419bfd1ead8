// SPDX-License-Identifier: MIT
// The timing record of a run and the metrics file written from it: tick
// texts, per-block figures, run totals and their clearing rules, the file's
// layout, and timing documents no programmer should send.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "device/execution_timing.h"
#include "link/link_fakes.h"
#include "support/text_format.h"

namespace {

using namespace kestrel::device::timing;
using Json = nlohmann::ordered_json;

// Checks how a run's timing document is read into per-block records and run totals, and how
// ExecutionMetrics writes the metrics file from them. timing_document builds a settings document
// whose tick texts are microsecond figures times the tick frequency, so each duration read back
// and divided by that frequency gives the microseconds again. read_block and take_timing are
// checked against figures worked out by hand from these blocks. The metrics file keeps its other
// sections, is zeroed by write_metrics after a failed run, and stays as it was when a document
// does not parse. Initialisation totals add up across reads, while the other totals start afresh
// each time.
std::string ticks(std::uint64_t count) { return kestrel::support::hex_digits(count, 16); }

// One algorithm block: `microseconds` of programming and a write of `bytes`.
struct BlockSpec {
    // Block start in microseconds; every tick text below is a microsecond figure multiplied by the
    // frequency.
    std::uint64_t start;
    std::uint64_t program_us;
    std::uint64_t write_us;
    std::uint64_t read_us;
    // Single initialisation time; the total reset/initialisation figure is written as twice this.
    std::uint64_t init_us;
    std::int32_t bytes;
};

// Builds the document under kxsettings with one section per block, named by its one-based index in
// two hex digits, so block 10 becomes sap_alg_block_0A_timing.
Json timing_document(std::int64_t frequency, const std::vector<BlockSpec>& blocks, std::int32_t program_bytes) {
    Json document;
    Json& root = document["kxsettings"];
    root["sap_execution_timing"] = {{"sap_execution_tick_frequency", frequency},
                                    {"start_execution", ticks(0x1'0000'0000ull)},
                                    {"end_execution", ticks(0x1'0100'0000ull)},
                                    {"total_number_of_algorithm_blocks", blocks.size()}};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const BlockSpec& b = blocks[i];
        const std::uint64_t f = static_cast<std::uint64_t>(frequency);
        Json block;
        block["start_algorithm_block"] = ticks(b.start * f);
        block["end_algorithm_block"] = ticks((b.start + b.program_us) * f);
        block["before_pw_target"] = ticks(b.start * f);
        block["after_pw_target"] = ticks((b.start + b.write_us) * f);
        block["after_pw_target_data_length"] = b.bytes;
        block["before_pt_target"] = ticks(b.start * f);
        // The pt phase always lasts 7 microseconds and carries no data length.
        block["after_pt_target"] = ticks((b.start + 7) * f);
        block["programming_metric_last_initialization_time"] = ticks(b.init_us * f);
        block["programming_metric_total_reset_initialization_time"] = ticks(2 * b.init_us * f);
        block["programming_metric_programming_time_after_processing"] = ticks(b.program_us * f);
        // Fixed per block: 1000 microseconds of start/stop penalty and 3000 of waiting, with the
        // overlap taken as half the write time.
        block["programming_metric_start_stop_penalty"] = ticks(1000 * f);
        block["programming_metric_block_write_time"] = ticks(b.write_us * f);
        block["programming_metric_block_read_time"] = ticks(b.read_us * f);
        block["programming_metric_overlapped_write_and_programming_time"] = ticks(b.write_us / 2 * f);
        block["programming_metric_waiting_for_programming_completion"] = ticks(3000 * f);
        root["sap_alg_block_" + kestrel::support::hex_digits(i + 1, 2) + "_timing"] = block;
    }
    root["sap_execution_data"] = {{"programming_metric_total_programming_bytes", program_bytes},
                                  {"programming_metric_block_write_bytes", program_bytes},
                                  {"programming_metric_block_read_bytes", program_bytes / 2}};
    root["sap_shift_frequency"] = {{"shift_frequency_in_khz", 12000}};
    // The array text has spaces around it, which the metrics file trims to 01 02 03.
    root["qx_sampling_point"] = {{"sampling_point_found", 1},
                                 {"sampling_at_falling_clock_edge", 0},
                                 {"sampling_point", 3},
                                 {"sampling_array_byte_string", "  01 02 03  "}};
    return document;
}

Json read_json(const std::string& path) {
    std::ifstream in(path);
    // Passing false for exceptions makes a failed parse, or an unreadable file, return a discarded
    // value instead of throwing.
    return Json::parse(in, nullptr, false);
}

// The figures in the order the results section must list them after cprog_result.
const std::vector<std::string> k_figure_labels{
    "programming time (ms)", "start/stop resume penalty (ms)", "download only time (ms)",
    "overlapped download/programming time (ms)", "waiting for programming completion (ms)",
    "number of bytes programmed", "block write time (ms)", "number of block write bytes", "block read time (ms)",
    "number of block read bytes", "algorithm single initialization time (ms)",
    "algorithm total reset/initialization time (ms)", "ram write rate (kb/s)", "flash programming rate (kb/s)",
    "ram read rate (kb/s)", "shift frequency (khz)", "sampling point found", "sampling at falling clock edge",
    "sampling point selected", "sampling point array"};

// The first eight characters are the high 32 bits in hexadecimal of either case, and the rest the
// low part. Eight digits alone give 1 << 32, a longer rest keeps only its low 32 bits, and
// surrounding spaces are ignored. Fewer than eight digits, or any non-hex character including a
// minus sign, give 0.
TEST(TickCount, EightHighDigitsThenTheLowOnes) {
    const struct {
        const char* text;
        std::uint64_t count;
    } cases[] = {{"0000000000000001", 1},
                 {"0000000100000000", 1ull << 32},
                 {"00000001", 1ull << 32},
                 {"FFFFFFFFffffffff", ~0ull},
                 {"0000000012345678ABCDEF01", 0xABCDEF01},  // only the low 32 bits of the rest count
                 {" 000000000000000A ", 10},
                 {"1234567", 0},
                 {"", 0},
                 {"0000000G00000000", 0},
                 {"00000000-0000001", 0}};
    for (const auto& c : cases) EXPECT_EQ(tick_count(c.text), c.count) << '"' << c.text << '"';
}

TEST(ExecutionTiming, BlockRecordTakesDurationsLengthsAndRatesFromItsSection) {
    auto document = kestrel::device::SettingsDocument::parse(
        timing_document(150, std::vector<BlockSpec>(10, BlockSpec{5000, 4000, 2000, 500, 100, 8192}), 8192).dump());
    ASSERT_TRUE(document);
    // All ten blocks are alike, so reading block 10 at frequency 150 checks that the section is
    // found under its hex name.
    const BlockRecord block = read_block(*document, 10, 150);  // the section named "..._0A_timing"
    EXPECT_EQ(block.duration, 4000);
    // phases[6] comes from the pw pair of ticks; its rate is data length per microsecond, 8192 /
    // 2000.
    const TimingRecord& pw = block.phases[6];
    EXPECT_EQ(pw.duration, 2000);
    EXPECT_EQ(pw.data_length, 8192);
    EXPECT_DOUBLE_EQ(pw.rate, 8192.0 / 2000.0);
    const TimingRecord& pt = block.phases[9];
    EXPECT_EQ(pt.duration, 7);
    EXPECT_EQ(pt.data_length, 0);
    // With no data length the rate is 0.
    EXPECT_EQ(pt.rate, 0);
    EXPECT_EQ(block.metrics[2], 4000) << "programming time after processing";
    EXPECT_EQ(read_block(*document, 11, 150).duration, 0) << "a block the document lacks";
}

// Each test gets its own temporary folder and ExecutionMetrics, so totals that add up across reads
// start from zero.
class MetricsFile : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("metrics.json"); }
    kestrel::testing::TempDir dir_;
    ExecutionMetrics metrics_;
};

TEST_F(MetricsFile, FiguresFollowTheTimingDocumentInTheirOrder) {
    const std::vector<BlockSpec> blocks{{1000, 40000, 20000, 5000, 300, 65536}, {80000, 60000, 30000, 7000, 500, 32768}};
    // The section name passed as Results comes out as the key results in the file.
    ASSERT_EQ(metrics_.take_timing(timing_document(150, blocks, 98304).dump(), path(), "Results"), k_timing_ok);
    const Json file = read_json(path());
    ASSERT_FALSE(file.is_discarded());
    const Json& results = file["kxsettings"]["results"];
    std::vector<std::string> order;
    for (const auto& [name, value] : results.items()) order.push_back(name);
    std::vector<std::string> expected_order{"cprog_result"};
    expected_order.insert(expected_order.end(), k_figure_labels.begin(), k_figure_labels.end());
    EXPECT_EQ(order, expected_order);

    // Worked out from the blocks: time units are microseconds.
    const std::int64_t program = 100000, write = 50000, read = 12000, overlap = 25000;
    // Sums over the two blocks are programming 40000 + 60000, write 20000 + 30000, read 5000 +
    // 7000 and overlap 10000 + 15000 microseconds. The penalty is 2 × 1000 and the waiting 2 ×
    // 3000, which give 2 and 6 ms.
    EXPECT_EQ(results["cprog_result"], 0);
    EXPECT_EQ(results["programming time (ms)"], program / 1000);
    EXPECT_EQ(results["start/stop resume penalty (ms)"], 2);
    EXPECT_EQ(results["download only time (ms)"], write / 1000);
    EXPECT_EQ(results["overlapped download/programming time (ms)"], overlap / 1000);
    EXPECT_EQ(results["waiting for programming completion (ms)"], 6);
    EXPECT_EQ(results["number of bytes programmed"], 98304);
    EXPECT_EQ(results["block read time (ms)"], read / 1000);
    EXPECT_EQ(results["number of block read bytes"], 49152);
    // Initialisation sums to 300 + 500 = 800 microseconds, which truncates to 0 ms; the total is
    // twice that, 1600, which gives 1.
    EXPECT_EQ(results["algorithm single initialization time (ms)"], 0) << "800 us";
    EXPECT_EQ(results["algorithm total reset/initialization time (ms)"], 1) << "1600 us";
    // Rates are bytes × 1000 / microseconds in integers: 98304000 / 50000 = 1966, 98304000 /
    // 100000 = 983, and 49152000 / 12000 = 4096.
    EXPECT_EQ(results["ram write rate (kb/s)"], 98304 * 1000 / write) << "the second of the two values stays";
    EXPECT_EQ(results["flash programming rate (kb/s)"], 98304 * 1000 / program);
    EXPECT_EQ(results["ram read rate (kb/s)"], 49152 * 1000 / read);
    EXPECT_EQ(results["shift frequency (khz)"], 12000);
    EXPECT_EQ(results["sampling point selected"], 3);
    EXPECT_EQ(results["sampling point array"], "01 02 03");
    // Each figure is also written as its own kxsettings section holding the same value under
    // results.
    for (const std::string& label : k_figure_labels)
        EXPECT_EQ(file["kxsettings"][label]["results"], results[label]) << label;
}

TEST_F(MetricsFile, OtherSectionsStayAndAFailedRunZeroesEveryFigure) {
    {
        // A file written before the run, with a section and a results entry of its own that must
        // both survive.
        std::ofstream out(path());
        out << R"({"kxsettings":{"station":{"line":"4"},"results":{"operator":"ann"}}})";
    }
    const std::vector<BlockSpec> blocks{{1000, 40000, 20000, 5000, 3000, 65536}};
    metrics_.take_timing(timing_document(150, blocks, 65536).dump(), path(), "Results");
    Json file = read_json(path());
    EXPECT_EQ(file["kxsettings"]["station"]["line"], "4");
    EXPECT_EQ(file["kxsettings"]["results"]["operator"], "ann");
    EXPECT_EQ(file["kxsettings"]["results"]["programming time (ms)"], 40);

    // write_metrics takes no path, so it writes to the file given to the last take_timing; the
    // failed run code 7 zeroes the numbers and empties the texts.
    ASSERT_EQ(metrics_.write_metrics(7), kestrel::device::SaveResult::ok);
    file = read_json(path());
    EXPECT_EQ(file["kxsettings"]["results"]["cprog_result"], 7);
    for (const std::string& label : k_figure_labels) {
        const Json& value = file["kxsettings"]["results"][label];
        EXPECT_TRUE(value == 0 || value == "") << label << " = " << value;
    }
    EXPECT_EQ(file["kxsettings"]["station"]["line"], "4");
}

TEST_F(MetricsFile, InitialisationTotalsAddUpAcrossTimingReads) {
    const std::vector<BlockSpec> blocks{{1000, 40000, 20000, 5000, 3000, 65536}};
    // Each read adds 3000 microseconds of single initialisation and 6000 of total, while the
    // programming time is replaced by this read's 40000.
    for (int read = 1; read <= 3; ++read) {
        metrics_.take_timing(timing_document(150, blocks, 65536).dump(), path(), "Results");
        EXPECT_EQ(metrics_.totals().init_single, 3000 * read);
        EXPECT_EQ(metrics_.totals().init_total, 6000 * read);
        EXPECT_EQ(metrics_.totals().program, 40000) << "the other totals start afresh";
    }
    // A run without blocks: times and bytes of the run are 0, the initialisation keeps its sum.
    metrics_.take_timing(timing_document(150, {}, 0).dump(), path(), "Results");
    const Json results = read_json(path())["kxsettings"]["results"];
    EXPECT_EQ(results["programming time (ms)"], 0);
    EXPECT_EQ(results["number of bytes programmed"], 0);
    EXPECT_EQ(results["algorithm single initialization time (ms)"], 9);
}

TEST_F(MetricsFile, DocumentsNoProgrammerShouldSendAreSurvived) {
    const std::vector<BlockSpec> blocks{{1000, 40000, 20000, 5000, 300, 65536}};
    metrics_.take_timing(timing_document(150, blocks, 65536).dump(), path(), "Results");
    const Json before = read_json(path());

    // take_timing answers k_timing_ok for every document below; only the file and the totals show
    // what it took from each.
    EXPECT_EQ(metrics_.take_timing("{not json", path(), "Results"), k_timing_ok);
    EXPECT_EQ(read_json(path()), before) << "a document that does not parse changes nothing";
    EXPECT_EQ(metrics_.totals().program, 40000);

    // A frequency of 0 gives a programming time of 0 rather than a division by it.
    Json zero_frequency = timing_document(0, blocks, 65536);
    EXPECT_EQ(metrics_.take_timing(zero_frequency.dump(), path(), "Results"), k_timing_ok);
    EXPECT_EQ(read_json(path())["kxsettings"]["results"]["programming time (ms)"], 0);

    // Only sap_alg_block_01_timing exists, so a count of two billion blocks still yields one
    // block's figures.
    Json huge_count = timing_document(150, blocks, 65536);
    huge_count["kxsettings"]["sap_execution_timing"]["total_number_of_algorithm_blocks"] = 2000000000;
    EXPECT_EQ(metrics_.take_timing(huge_count.dump(), path(), "Results"), k_timing_ok);
    EXPECT_EQ(metrics_.totals().program, 40000) << "only the block that is there counts";

    // The text 12 is too short to be a tick count and Z is not hexadecimal, so both read as 0
    // ticks and the programming total drops to 0.
    Json bad_ticks = timing_document(150, blocks, 65536);
    bad_ticks["kxsettings"]["sap_alg_block_01_timing"]["programming_metric_programming_time_after_processing"] = "12";
    bad_ticks["kxsettings"]["sap_alg_block_01_timing"]["end_algorithm_block"] = "ZZZZZZZZZZZZZZZZ";
    EXPECT_EQ(metrics_.take_timing(bad_ticks.dump(), path(), "Results"), k_timing_ok);
    EXPECT_EQ(metrics_.totals().program, 0);
}

// The request over this link gets no timing answer, so read_timing returns k_timing_unavailable
// and no metrics file is created.
TEST(ExecutionTiming, AFailedRequestGives48AndWritesNothing) {
    kestrel::testing::TempDir dir;
    kestrel::link::Link link(std::make_unique<kestrel::testing::FakeCarrier>());
    link.set_kind(kestrel::link::LinkKind::kestrel);
    ExecutionMetrics metrics;
    EXPECT_EQ(metrics.read_timing(link, dir.file("metrics.json"), "Results"), k_timing_unavailable);
    EXPECT_FALSE(std::ifstream(dir.file("metrics.json")).good());
}

}  // namespace
