// SPDX-License-Identifier: MIT
#pragma once

// The station's figures in the Prometheus text format: runs by result and
// their durations since the station started, programmers up, jobs running.

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace kestrel::station {

class RunMetrics {
public:
    void run_ended(const std::string& result, double seconds);
    // The text of /metrics; the gauges are the caller's current figures.
    std::string text(std::size_t programmers_up, std::size_t jobs_running);

private:
    static constexpr std::array<double, 10> k_buckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

    std::mutex mutex_;
    std::map<std::string, std::uint64_t> runs_;
    std::array<std::uint64_t, k_buckets.size()> bucket_counts_{};
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

}  // namespace kestrel::station
