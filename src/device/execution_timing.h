// SPDX-License-Identifier: MIT
#pragma once

// The timing record of a programmer's last run, read as per-block figures
// and run totals, and the programming metrics file written from them: how
// long each phase of a run took and at what rate, which is how a line is
// tuned. The library object keeps the one set of totals, used under the API
// lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/settings_document.h"
#include "link/link_protocol.h"

namespace kestrel::device::timing {

inline constexpr int k_timing_ok = 0;
inline constexpr int k_timing_unavailable = 48;  // the programmer did not answer the request
inline constexpr const char* k_default_results_section = "Results";

// A tick text is hexadecimal digits: the first eight the high 32 bits, the
// rest the low 32 bits of a 64-bit count. Anything else (fewer than eight
// digits, a character that is not a hexadecimal digit) counts as 0.
std::uint64_t tick_count(std::string_view text);
// A tick count as a programmer writes it: sixteen upper-case hexadecimal digits.
std::string tick_text(std::uint64_t ticks);

// One measured interval of a block: time units, bytes, bytes per time unit.
struct TimingRecord {
    std::int64_t duration = 0;
    std::int32_t data_length = 0;
    double rate = 0;
};

inline constexpr std::size_t k_phase_count = 14;
inline constexpr std::array<std::string_view, k_phase_count> k_phases{
    "bm", "br", "eb", "ew", "em", "pb", "pw", "pm", "pr", "pt", "vm", "vr", "vc", "vv"};

inline constexpr std::size_t k_metric_count = 8;

// The names the timing record is written with: the simulated programmer
// writes the record with the very names the library reads it by.
inline constexpr std::string_view k_timing_section = "sap_execution_timing";
inline constexpr std::string_view k_execution_data = "sap_execution_data";
inline constexpr std::array<std::string_view, k_metric_count> k_metric_names{
    "programming_metric_last_initialization_time",
    "programming_metric_total_reset_initialization_time",
    "programming_metric_programming_time_after_processing",
    "programming_metric_start_stop_penalty",
    "programming_metric_block_write_time",
    "programming_metric_block_read_time",
    "programming_metric_overlapped_write_and_programming_time",
    "programming_metric_waiting_for_programming_completion"};
// Blocks are named by two hexadecimal digits, so a record holds at most this many.
inline constexpr int k_max_blocks = 0xFF;
// The section of block 1..k_max_blocks.
std::string block_section(int block);
// The keys of one phase (one of k_phases) in its block's section.
struct PhaseKeys {
    std::string before;
    std::string after;
    std::string data_length;
};
PhaseKeys phase_keys(std::string_view phase);

struct BlockRecord {
    std::int64_t duration = 0;
    std::array<TimingRecord, k_phase_count> phases{};
    std::array<std::int64_t, k_metric_count> metrics{};  // in the order of the programming-metric values
};

struct RunTotals {
    std::int64_t program = 0, penalty = 0, write = 0, read = 0, overlap = 0, wait = 0;  // time units
    std::int64_t bytes_program = 0, bytes_write = 0, bytes_read = 0;
    std::int64_t init_single = 0, init_total = 0;  // kept across timing reads
};

struct Sampling {
    std::int64_t shift_frequency_khz = 0;
    std::int32_t point_found = 0;
    std::int32_t falling_clock_edge = 0;
    std::int32_t point = 0;
    std::string array;
};

// One block's record from its section of a timing document.
BlockRecord read_block(const SettingsDocument& document, int block, std::int64_t tick_frequency);

class ExecutionMetrics {
public:
    // Fetches the timing record of the last run (blob 166), takes it in and
    // writes the metrics file with result 0. k_timing_unavailable when the
    // request failed.
    int read_timing(link::Link& link, const std::string& path, const std::string& section);
    // The same for a timing document's text. A text that does not parse
    // changes nothing and writes nothing.
    int take_timing(std::string_view text, const std::string& path, const std::string& section);
    // The metrics file with "cprog_result" = `result`; a non-zero result
    // clears every total first, so every figure reads 0. Nothing happens
    // while no file has been named.
    SaveResult write_metrics(std::int32_t result);

    const RunTotals& totals() const noexcept { return totals_; }

private:
    void add_block(const BlockRecord& block);
    void write_figures(SettingsDocument& document) const;

    RunTotals totals_;
    Sampling sampling_;
    std::string path_;
    std::string section_ = k_default_results_section;
};

}  // namespace kestrel::device::timing
