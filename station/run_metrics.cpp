// SPDX-License-Identifier: MIT
#include "run_metrics.h"

#include <sstream>

#include "programmer_board.h"

namespace kestrel::station {

// Run durations go into a cumulative histogram: every bucket whose bound is at least `seconds` is
// raised, so a 3 s run counts in the 5, 10, 30, 60 and 120 buckets but not in 2.5. Runs longer
// than 120 s reach no bucket and are counted only by count_.
void RunMetrics::run_ended(const std::string& result, double seconds) {
    const std::lock_guard lock(mutex_);
    ++runs_[result];
    for (std::size_t i = 0; i < k_buckets.size(); ++i)
        if (seconds <= k_buckets[i]) ++bucket_counts_[i];
    ++count_;
    sum_ += seconds;
}

// The whole text is built under the lock, so the counters, buckets, sum and count all come from
// the same moment. The two gauges are stored nowhere and are printed as the caller passes them.
std::string RunMetrics::text(std::size_t programmers_up, std::size_t jobs_running) {
    const std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "# HELP kestrel_station_runs_total Runs ended since the station started, by result.\n"
        << "# TYPE kestrel_station_runs_total counter\n";
    // Every result is there from the start, so a rate over a new series starts at zero.
    for (const char* result : k_result_names) {
        // Only names in k_result_names are printed, so a result counted under any other string
        // never shows here.
        const auto found = runs_.find(result);
        out << "kestrel_station_runs_total{result=\"" << result << "\"} " << (found == runs_.end() ? 0 : found->second)
            << '\n';
    }
    out << "# HELP kestrel_station_run_duration_seconds Wall time of each run, from its row to its result.\n"
        << "# TYPE kestrel_station_run_duration_seconds histogram\n";
    for (std::size_t i = 0; i < k_buckets.size(); ++i)
        out << "kestrel_station_run_duration_seconds_bucket{le=\"" << k_buckets[i] << "\"} " << bucket_counts_[i] << '\n';
    // The +Inf bucket is count_, because every run falls at or under infinity.
    out << "kestrel_station_run_duration_seconds_bucket{le=\"+Inf\"} " << count_ << '\n'
        << "kestrel_station_run_duration_seconds_sum " << sum_ << '\n'
        << "kestrel_station_run_duration_seconds_count " << count_ << '\n'
        << "# HELP kestrel_station_programmers_up Programmers that answered when last asked.\n"
        << "# TYPE kestrel_station_programmers_up gauge\n"
        << "kestrel_station_programmers_up " << programmers_up << '\n'
        << "# HELP kestrel_station_jobs_running Jobs running or stopping.\n"
        << "# TYPE kestrel_station_jobs_running gauge\n"
        << "kestrel_station_jobs_running " << jobs_running << '\n';
    return out.str();
}

}  // namespace kestrel::station
