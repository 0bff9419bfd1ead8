// SPDX-License-Identifier: MIT
// What the run log costs a run: begin and finish on an SQLite file, one
// writer, with each statement's latency; and serial-number allocations per
// second with several writers at once (each its own log, so its own
// connection), on SQLite or PostgreSQL.
//
//   runlog_bench runs LOCATION [RUNS]                 (default 2000)
//   runlog_bench allocations LOCATION [WRITERS [EACH]] (default 8 x 500)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "run_log.h"

using namespace kestrel::runlog;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The q-quantile of `samples` (sorted in place).
double quantile(std::vector<double>& samples, double q) {
    // An empty sample set yields 0, so a run count of zero still prints a line of zeros.
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The index is q times the count, clamped to the last element; for 2000 samples, q = 0.99
    // picks index 1980, and q = 1 would pick index 2000 without the clamp.
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

RunStart bench_start() {
    RunStart start;
    start.programmer = {"10.77.0.2", "Bench", "10.77.0.2"};
    start.image = {"bench.kxi", "Bench board", 0x12345678};
    start.job = "bench";
    return start;
}

void print_latencies(const char* what, std::vector<double>& samples) {
    // The declarators run in order, so the first quantile call has already sorted `samples` and
    // back() is then the maximum.
    const double p50 = quantile(samples, 0.5), p99 = quantile(samples, 0.99), most = samples.empty() ? 0 : samples.back();
    std::printf("%-22s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, p50, p99, most);
}

int bench_runs(const std::string& location, int runs) {
    auto log = open_run_log(location, this_process("bench"));
    std::vector<double> begins, finishes, totals;
    // The same passing RunEnd closes every run.
    RunEnd end;
    end.result = Result::pass;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const std::int64_t id = log->begin_run(bench_start());
        // The begin latency is taken before the second clock read, so finish_run is timed on its
        // own.
        const double begun = milliseconds_since(start);
        const auto finishing = Clock::now();
        log->finish_run(id, end);
        finishes.push_back(milliseconds_since(finishing));
        begins.push_back(begun);
        // The total is read after both push_backs, so it also includes their small cost.
        totals.push_back(milliseconds_since(start));
    }
    std::printf("%s: %d runs, one writer\n", log->where().c_str(), runs);
    print_latencies("begin_run (insert)", begins);
    print_latencies("finish_run (update)", finishes);
    print_latencies("begin + finish", totals);
    return 0;
}

int bench_allocations(const std::string& location, int writers, int each) {
    // A name built from the current UTC milliseconds gives a new pool to each bench run started at
    // a different millisecond.
    const std::string pool = "bench-" + std::to_string(now_utc_ms());
    {
        auto log = open_run_log(location, this_process("bench"));
        PoolDefinition definition;
        definition.name = pool;
        definition.first = 1;
        // The range 1..writers×each holds exactly one number per allocation; the defaults give
        // 1..4000.
        definition.last = static_cast<std::uint64_t>(writers) * static_cast<std::uint64_t>(each);
        log->create_pool(definition);
    }
    // Each writer fills only its own slot, indexed by w, and the outer vectors are sized before
    // any thread starts.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(writers));
    std::vector<std::string> failures(static_cast<std::size_t>(writers));
    std::vector<std::unique_ptr<RunLog>> logs;
    // The connections are opened before the clock starts, so their cost stays out of the
    // throughput figure.
    for (int w = 0; w < writers; ++w) logs.push_back(open_run_log(location, this_process("bench-" + std::to_string(w))));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            try {
                for (int i = 0; i < each; ++i) {
                    // begin_run is outside the latency sample but inside the elapsed time, so the
                    // rate covers both calls.
                    const std::int64_t id = logs[static_cast<std::size_t>(w)]->begin_run(bench_start());
                    const auto allocating = Clock::now();
                    logs[static_cast<std::size_t>(w)]->allocate_serial(id, pool);
                    latencies[static_cast<std::size_t>(w)].push_back(milliseconds_since(allocating));
                }
            } catch (const std::exception& error) {
                // An exception ends this writer's loop and keeps its message for the report.
                failures[static_cast<std::size_t>(w)] = error.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The elapsed time runs from before the first thread is created to after the last join.
    const double seconds = milliseconds_since(start) / 1000;
    std::vector<double> all;
    for (int w = 0; w < writers; ++w) {
        // The first writer with a failure aborts the report with exit status 1.
        if (!failures[static_cast<std::size_t>(w)].empty()) {
            std::fprintf(stderr, "writer %d: %s\n", w, failures[static_cast<std::size_t>(w)].c_str());
            return 1;
        }
        all.insert(all.end(), latencies[static_cast<std::size_t>(w)].begin(), latencies[static_cast<std::size_t>(w)].end());
    }
    std::printf("%s: %d writers x %d runs, each allocating one serial number\n", logs[0]->where().c_str(), writers,
                each);
    // The count reaches this line only when no writer failed.
    std::printf("%-22s %9.0f /s (begin_run + allocate_serial, %.2f s)\n", "allocations", all.size() / seconds,
                seconds);
    print_latencies("allocate_serial", all);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "runs" && mode != "allocations")) {
        std::fprintf(stderr, "usage: %s runs LOCATION [RUNS] | allocations LOCATION [WRITERS [EACH]]\n", argv[0]);
        return 2;
    }
    try {
        // atoi yields 0 for text that is not a number, so a bad RUNS value gives zero runs.
        if (mode == "runs") return bench_runs(argv[2], argc > 3 ? std::atoi(argv[3]) : 2000);
        return bench_allocations(argv[2], argc > 3 ? std::atoi(argv[3]) : 8, argc > 4 ? std::atoi(argv[4]) : 500);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
