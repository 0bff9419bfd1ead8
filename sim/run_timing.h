// SPDX-License-Identifier: MIT
#pragma once

// The timing record a current-generation programmer keeps of its last image
// run: when the run and each algorithm block started and ended, when each
// phase of a block ran, how many bytes it moved, and the metrics derived
// from them. A simulated run takes no real time on a target, so the record
// is worked out from the block sizes and fixed rates: the same image always
// gives the same durations, and only the start moves from run to run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/execution_timing.h"
#include "device_model.h"

namespace kestrel::sim {

using device::timing::k_metric_count;
using device::timing::k_phase_count;

struct PhaseTiming {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::optional<std::uint32_t> data_length;  // none for the phases that move no data
};

struct BlockTiming {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::array<PhaseTiming, k_phase_count> phases{};
    std::array<std::uint64_t, k_metric_count> metrics{};  // durations in ticks, in the record's order
};

struct RunTiming {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<BlockTiming> blocks;
    std::uint64_t programming_bytes = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t read_bytes = 0;
};

RunTiming time_run(const RunRecord& run);

// The record of a run begins when the image is started.
RunRecord start_run(const StoredImage& image, std::uint64_t start_tick);
// Called when the status poll sees the run end: the record now describes it,
// and the next run starts a while after it.
void finish_run(DeviceModel& device);

// The record as the reply to 166, with the device's result faults applied.
// Before any run has finished it holds no blocks and zero ticks.
std::string execution_timing_document(const DeviceModel& device);

}  // namespace kestrel::sim
