// SPDX-License-Identifier: MIT
#include "device/execution_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/json_channel.h"
#include "support/text_format.h"

namespace kestrel::device::timing {

namespace {

// Used when the document has no sap_execution_tick_frequency; every tick count is divided by it in
// time_value.
constexpr std::int32_t k_default_tick_frequency = 150;

// Gives -1 for any non-hex character, which makes tick_count return 0 for the whole text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A tick count in time units; 0 for every value when the frequency is not
// positive, which a programmer cannot mean.
std::int64_t time_value(const SettingsDocument& document, std::string_view section, std::string_view name,
                        std::int64_t tick_frequency) {
    // Ticks divided by the frequency, truncated, then clamped to the largest int64 so the unsigned
    // quotient cannot turn negative on conversion; 1000 ticks at frequency 150 give 6, and a
    // missing key gives 0.
    if (tick_frequency <= 0) return 0;
    const std::uint64_t units = tick_count(document.get_text(section, name, "")) / static_cast<std::uint64_t>(tick_frequency);
    return static_cast<std::int64_t>(std::min<std::uint64_t>(units, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t pair_duration(const SettingsDocument& document, std::string_view section, std::string_view before,
                           std::string_view after, std::int64_t tick_frequency) {
    // Each end is converted separately before subtracting, so truncation applies to each: 149 and
    // 301 ticks at 150 give 0 and 2, a duration of 2. A missing before key leaves the whole after
    // value.
    return time_value(document, section, after, tick_frequency) - time_value(document, section, before, tick_frequency);
}

// Truncated toward zero; 0 while no time was spent, where a real programmer
// never reports bytes.
std::int64_t rate_per_second(std::int64_t bytes, std::int64_t time_units) {
    if (time_units <= 0) return 0;
    // Bytes per time unit times 1000: 4096 bytes over 2000 units give 2048.
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(bytes) / static_cast<double>(time_units) * 1000.0));
}

// The member count of the kxsettings object, capped at k_max_blocks; a document without that
// object lets take_timing read no blocks at all.
std::int32_t sections_in(const SettingsDocument& document) {
    const auto& root = document.json();
    const auto envelope = root.find("kxsettings");
    if (envelope == root.end() || !envelope->is_object()) return 0;
    return static_cast<std::int32_t>(std::min<std::size_t>(envelope->size(), k_max_blocks));
}

}  // namespace

// Needs at least 8 hex digits: the first eight form the high 32 bits, and the rest fold into the
// low 32 bits, where the mask keeps only the last eight. "0000000100000010" gives 0x100000010,
// while exactly eight digits fill only the high half, so "00000001" reads as 2^32.
std::uint64_t tick_count(std::string_view text) {
    text = support::trimmed(text);
    if (text.size() < 8) return 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return 0;
        if (i < 8) {
            high = high << 4 | static_cast<std::uint64_t>(digit);
        } else {
            low = (low << 4 | static_cast<std::uint64_t>(digit)) & 0xFFFFFFFFu;
        }
    }
    return high << 32 | low;
}

// Formatted with 16 as the digit count, matching the eight high and eight low digits that
// tick_count splits.
std::string tick_text(std::uint64_t ticks) { return support::hex_digits(ticks, 16); }

std::string block_section(int block) {
    return support::concat("sap_alg_block_", support::hex_digits(block, 2), "_timing");
}

// For a phase "x" the keys are before_x_target, after_x_target and after_x_target_data_length.
PhaseKeys phase_keys(std::string_view phase) {
    const std::string name(phase);
    return PhaseKeys{"before_" + name + "_target", "after_" + name + "_target",
                     "after_" + name + "_target_data_length"};
}

// Fills one TimingRecord per entry of k_phases in the same index order; pt, vc and vv get only a
// duration, the others also a data length and, when both it and the duration are positive, a rate
// in bytes per time unit. Metrics are single time values, not pairs.
BlockRecord read_block(const SettingsDocument& document, int block, std::int64_t tick_frequency) {
    const std::string section = block_section(block);
    BlockRecord record;
    record.duration = pair_duration(document, section, "start_algorithm_block", "end_algorithm_block", tick_frequency);
    for (std::size_t i = 0; i < k_phases.size(); ++i) {
        const std::string_view phase = k_phases[i];
        const PhaseKeys keys = phase_keys(phase);
        TimingRecord& timing = record.phases[i];
        timing.duration = pair_duration(document, section, keys.before, keys.after, tick_frequency);
        if (phase == "pt" || phase == "vc" || phase == "vv") continue;
        timing.data_length = document.get_integer(section, keys.data_length, 0);
        if (timing.data_length > 0 && timing.duration > 0)
            timing.rate = static_cast<double>(timing.data_length) / static_cast<double>(timing.duration);
    }
    for (std::size_t i = 0; i < k_metric_names.size(); ++i)
        record.metrics[i] = time_value(document, section, k_metric_names[i], tick_frequency);
    return record;
}

// A failed fetch returns k_timing_unavailable and leaves the path, section, totals and file
// untouched.
int ExecutionMetrics::read_timing(link::Link& link, const std::string& path, const std::string& section) {
    const blob::Received reply = json::execution_timing_text(link);
    if (reply.result != blob::k_ok) return k_timing_unavailable;
    return take_timing(reply.text, path, section);
}

int ExecutionMetrics::take_timing(std::string_view text, const std::string& path, const std::string& section) {
    const auto document = SettingsDocument::parse(text);
    // A reply that does not parse still reports k_timing_ok, without changing the stored state or
    // writing the file.
    if (!document) return k_timing_ok;
    const std::int64_t frequency =
        document->get_integer(k_timing_section, "sap_execution_tick_frequency", k_default_tick_frequency);

    path_ = path;
    section_ = section.empty() ? std::string(k_default_results_section) : section;
    // Only the two initialization totals carry over from the previous run; every other total
    // starts again from zero before this run's blocks are added.
    const RunTotals kept = totals_;
    totals_ = {};
    totals_.init_single = kept.init_single;
    totals_.init_total = kept.init_total;

    // A count beyond the sections the document holds cannot name a block it has.
    const std::int32_t blocks = std::min(document->get_integer(k_timing_section, "total_number_of_algorithm_blocks", 0),
                                         sections_in(*document));
    // Blocks are numbered from 1, and each block's metrics are summed into totals_.
    for (int block = 1; block <= blocks; ++block) add_block(read_block(*document, block, frequency));
    // The run's byte counts, once per run: adding them for every block
    // would multiply them by the block count.
    totals_.bytes_program += document->get_integer(k_execution_data, "programming_metric_total_programming_bytes", 0);
    totals_.bytes_write += document->get_integer(k_execution_data, "programming_metric_block_write_bytes", 0);
    totals_.bytes_read += document->get_integer(k_execution_data, "programming_metric_block_read_bytes", 0);

    // Sampling values are replaced rather than accumulated, with 0 or an empty text for a missing
    // key.
    sampling_.shift_frequency_khz = document->get_integer("sap_shift_frequency", "shift_frequency_in_khz", 0);
    sampling_.point_found = document->get_integer("qx_sampling_point", "sampling_point_found", 0);
    sampling_.falling_clock_edge = document->get_integer("qx_sampling_point", "sampling_at_falling_clock_edge", 0);
    sampling_.point = document->get_integer("qx_sampling_point", "sampling_point", 0);
    sampling_.array = std::string(support::trimmed(document->get_text("qx_sampling_point", "sampling_array_byte_string", "")));
    // Saves with a result of 0, which keeps the totals just gathered.
    write_metrics(0);
    return k_timing_ok;
}

// Slot i of metrics goes into a fixed total, so this mapping depends on the order of
// k_metric_names, which read_block fills by index.
void ExecutionMetrics::add_block(const BlockRecord& block) {
    totals_.init_single += block.metrics[0];
    totals_.init_total += block.metrics[1];
    totals_.program += block.metrics[2];
    totals_.penalty += block.metrics[3];
    totals_.write += block.metrics[4];
    totals_.read += block.metrics[5];
    totals_.overlap += block.metrics[6];
    totals_.wait += block.metrics[7];
}

// A blank path saves nothing. A file that does not load is started as a new document. A non-zero
// result clears all totals, initialization ones included, and the sampling values before writing,
// so a failed run writes zeros.
SaveResult ExecutionMetrics::write_metrics(std::int32_t result) {
    if (support::trimmed(path_).empty()) return SaveResult::no_document;
    SettingsDocument document = SettingsDocument::load_file(path_).value_or(SettingsDocument());
    document.set_integer(section_, "cprog_result", result);
    if (result != 0) {
        totals_ = {};
        sampling_ = {};
    }
    write_figures(document);
    return document.save(path_);
}

// Time totals are divided by 1000 with integer truncation: a program total of 12345 writes 12.
void ExecutionMetrics::write_figures(SettingsDocument& document) const {
    // Each figure twice: in the results section under its label, and in a
    // section of its own under the results section's name.
    const auto figure = [&](std::string_view label, std::int64_t value) {
        document.set_integer64(section_, label, value);
        document.set_integer64(label, section_, value);
    };
    const RunTotals& t = totals_;
    figure("Programming Time (mS)", t.program / 1000);
    figure("Start/Stop Resume Penalty (mS)", t.penalty / 1000);
    figure("Download Only Time (mS)", t.write / 1000);
    figure("Overlapped Download/Programming Time (mS)", t.overlap / 1000);
    figure("Waiting for Programming Completion (mS)", t.wait / 1000);
    figure("Number of Bytes Programmed", t.bytes_program);
    figure("Block Write Time (mS)", t.write / 1000);
    figure("Number of Block Write Bytes", t.bytes_write);
    figure("Block Read Time (mS)", t.read / 1000);
    figure("Number of Block Read Bytes", t.bytes_read);
    figure("Algorithm Single Initialization Time (mS)", t.init_single / 1000);
    figure("Algorithm Total Reset/Initialization Time (mS)", t.init_total / 1000);
    // Written twice under one name, as the file has always had it: the second value stays.
    figure("RAM Write Rate (KB/s)", rate_per_second(t.bytes_program, t.write + t.overlap));
    figure("RAM Write Rate (KB/s)", rate_per_second(t.bytes_write, t.write));
    figure("Flash Programming Rate (KB/s)", rate_per_second(t.bytes_program, t.program));
    figure("RAM Read Rate (KB/s)", rate_per_second(t.bytes_read, t.read));
    figure("Shift Frequency (KHz)", sampling_.shift_frequency_khz);
    figure("Sampling point found", sampling_.point_found);
    figure("Sampling at falling clock edge", sampling_.falling_clock_edge);
    figure("Sampling point selected", sampling_.point);
    // The sampling array is text, so set_text writes it in the same two places the figure lambda
    // uses.
    document.set_text(section_, "Sampling point array", sampling_.array);
    document.set_text("Sampling point array", section_, sampling_.array);
}

}  // namespace kestrel::device::timing
