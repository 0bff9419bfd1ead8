// SPDX-License-Identifier: MIT
// The timing record of the last image run (see run_timing.h).
#include "run_timing.h"

#include <nlohmann/json.hpp>

#include "image_store.h"
#include "json_channel.h"

namespace kestrel::sim {

namespace {

namespace names = device::timing;
using device::timing::tick_text;
using Document = nlohmann::ordered_json;

constexpr std::uint64_t k_ticks_per_us = k_tick_frequency_per_us;

// How one phase of an algorithm block goes (in the order of the record's
// phases): a fixed set-up time and a time per byte of the block, and the data
// length it reports as a share of the block (a divisor: 1 the whole block, 0
// nothing moved; none: the phase reports no length at all).
struct PhaseModel {
    std::uint64_t fixed_us;
    std::uint64_t ns_per_byte;
    std::optional<std::uint32_t> length_divisor;
};

// Programming runs at about 65 KB/s, writes to the programmer's buffer at
// 2 MB/s and reads back at 4 to 8 MB/s: a slow flash behind a fast link, so
// programming dominates every block, as on a real line.
constexpr std::array<PhaseModel, k_phase_count> k_phase_models{{
    {30, 0, 0},                // bm
    {20, 25, 4},               // br
    {1800, 0, 0},              // eb
    {400, 0, 0},               // ew
    {60, 0, 0},                // em
    {15, 0, 16},               // pb
    {10, 500, 1},              // pw
    {50, 15000, 1},            // pm
    {10, 250, 2},              // pr
    {25, 0, std::nullopt},     // pt
    {10, 125, 1},              // vm
    {10, 250, 1},              // vr
    {20, 0, std::nullopt},     // vc
    {35, 0, std::nullopt},     // vv
}};

enum Phase : std::size_t { bm, br, eb, ew, em, pb, pw, pm, pr, pt, vm, vr, vc, vv };

// The target is reset before each block and the algorithm initialised after
// the block starts; phases follow each other with a short hand-over.
constexpr std::uint64_t k_reset_us = 2500;
constexpr std::uint64_t k_initialization_us = 800;
constexpr std::uint64_t k_hand_over_us = 2;
constexpr std::uint64_t k_wrap_up_us = 1000;
constexpr std::uint64_t k_between_runs_us = 5ull * 1000 * 1000;

constexpr std::uint32_t k_shift_frequency_khz = 12000;
constexpr int k_sampling_point = 7;
constexpr const char* k_sampling_array = "0011111111111100";

std::uint64_t phase_ticks(const PhaseModel& model, std::uint32_t block_bytes) {
    return model.fixed_us * k_ticks_per_us + std::uint64_t{block_bytes} * model.ns_per_byte * k_ticks_per_us / 1000;
}

std::uint64_t duration(const PhaseTiming& phase) { return phase.after - phase.before; }

// The metrics are read off the block's own phases, so they always agree with the pairs.
void derive_metrics(BlockTiming& block, std::uint64_t reset_start) {
    const auto& p = block.phases;
    const std::uint64_t overlapped = duration(p[pw]) / 2;
    block.metrics = {
        p[bm].before - block.start,
        p[bm].before - reset_start,
        duration(p[pm]),
        duration(p[pb]) + duration(p[pt]),
        duration(p[pw]),
        duration(p[vr]),
        overlapped,
        duration(p[pm]) - overlapped,
    };
}

BlockTiming time_block(std::uint64_t reset_start, std::uint32_t block_bytes) {
    BlockTiming block;
    block.start = reset_start + k_reset_us * k_ticks_per_us;
    std::uint64_t now = block.start + k_initialization_us * k_ticks_per_us - k_hand_over_us * k_ticks_per_us;
    for (std::size_t i = 0; i < k_phase_count; ++i) {
        PhaseTiming& phase = block.phases[i];
        phase.before = now + k_hand_over_us * k_ticks_per_us;
        phase.after = phase.before + phase_ticks(k_phase_models[i], block_bytes);
        now = phase.after;
        if (const auto divisor = k_phase_models[i].length_divisor)
            phase.data_length = *divisor == 0 ? 0 : block_bytes / *divisor;
    }
    block.end = now + k_hand_over_us * k_ticks_per_us;
    derive_metrics(block, reset_start);
    return block;
}

void add_section(Document& settings, int number, const BlockTiming& block) {
    Document& section = settings[names::block_section(number)];
    section["start_algorithm_block"] = tick_text(block.start);
    section["end_algorithm_block"] = tick_text(block.end);
    for (std::size_t i = 0; i < k_phase_count; ++i) {
        const names::PhaseKeys keys = names::phase_keys(names::k_phases[i]);
        const PhaseTiming& phase = block.phases[i];
        section[keys.before] = tick_text(phase.before);
        section[keys.after] = tick_text(phase.after);
        if (phase.data_length) section[keys.data_length] = *phase.data_length;
    }
    for (std::size_t i = 0; i < k_metric_count; ++i)
        section[std::string(names::k_metric_names[i])] = tick_text(block.metrics[i]);
}

// The whole record; without a run (nothing measured yet) it has no blocks,
// zero ticks and no link figures.
Document record(const RunTiming* timing) {
    const RunTiming none{};
    const RunTiming& run = timing != nullptr ? *timing : none;
    Document settings;
    settings[std::string(names::k_timing_section)] = {
        {"sap_execution_tick_frequency", k_tick_frequency_per_us},
        {"start_execution", tick_text(run.start)},
        {"end_execution", tick_text(run.end)},
        {"total_number_of_algorithm_blocks", run.blocks.size()}};
    for (std::size_t i = 0; i < run.blocks.size(); ++i) add_section(settings, static_cast<int>(i + 1), run.blocks[i]);
    settings[std::string(names::k_execution_data)] = {
        {"programming_metric_total_programming_bytes", run.programming_bytes},
        {"programming_metric_block_write_bytes", run.write_bytes},
        {"programming_metric_block_read_bytes", run.read_bytes}};
    const bool measured = timing != nullptr;
    settings["sap_shift_frequency"]["shift_frequency_in_khz"] = measured ? k_shift_frequency_khz : 0;
    settings["qx_sampling_point"] = {{"sampling_point_found", measured ? 1 : 0},
                                     {"sampling_at_falling_clock_edge", 0},
                                     {"sampling_point", measured ? k_sampling_point : 0},
                                     {"sampling_array_byte_string", measured ? k_sampling_array : ""}};
    return settings;
}

}  // namespace

RunTiming time_run(const RunRecord& run) {
    RunTiming timing;
    timing.start = run.start_tick;
    std::uint64_t now = run.start_tick;
    for (std::uint32_t bytes : run.block_bytes) {
        BlockTiming block = time_block(now, bytes);
        now = block.end;
        timing.programming_bytes += block.phases[pm].data_length.value_or(0);
        timing.write_bytes += block.phases[pw].data_length.value_or(0);
        timing.read_bytes += block.phases[vr].data_length.value_or(0);
        timing.blocks.push_back(block);
    }
    timing.end = now + k_wrap_up_us * k_ticks_per_us;
    return timing;
}

RunRecord start_run(const StoredImage& image, std::uint64_t start_tick) {
    return RunRecord{image.description, algorithm_block_sizes(image), start_tick};
}

void finish_run(DeviceModel& device) {
    device.finished_run = device.current_run;
    device.tick_clock = time_run(device.current_run).end + k_between_runs_us * k_ticks_per_us;
}

BlobAnswer answer_execution_timing(const ProgrammerState& state) {
    return BlobAnswer{execution_timing_document(state.device), std::nullopt};
}

std::string execution_timing_document(const DeviceModel& device) {
    const ResultFaults& faults = device.result_faults;
    if (faults.timing_reply) return *faults.timing_reply;
    const std::optional<RunTiming> timing =
        device.finished_run ? std::optional(time_run(*device.finished_run)) : std::nullopt;
    Document settings = record(timing ? &*timing : nullptr);
    Document& run = settings[std::string(names::k_timing_section)];
    if (faults.timing_zero_frequency) run["sap_execution_tick_frequency"] = 0;
    if (faults.timing_claimed_blocks) run["total_number_of_algorithm_blocks"] = *faults.timing_claimed_blocks;
    Document document;
    document["kxsettings"] = std::move(settings);
    const std::string text = document.dump();
    // Cut inside the first section, as a record lost half-way through its transfer would be.
    if (faults.timing_unparseable) return text.substr(0, text.size() / 2);
    return text;
}

}  // namespace kestrel::sim
