// SPDX-License-Identifier: MIT
#pragma once

// Host processes run side by side, each printing its figures on its standard
// output: the SDK's lock is per process, so work that waits out lost replies
// runs in many processes at once and the caller gathers what each printed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::workers {

struct WorkerProcess {
    pid_t pid = -1;  // -1: it could not be started
    int output = -1;
    std::string text;  // what it printed
};

// Starts `arguments[0]` with the rest as its arguments, its standard output
// (and with `with_error_output` its standard error too) into a pipe that only
// this process holds.
WorkerProcess start_worker(const std::vector<std::string>& arguments, bool with_error_output = false);

// Reads what every worker prints until all have closed their output.
void collect_output(std::vector<WorkerProcess>& workers);

// Reads as above, calling `on_output(index)` each time a worker's text has
// grown or its output has closed (output < 0), so a caller can show it live; false when `deadline` came first
// (the workers still running are left for the caller to stop).
bool collect_output(std::vector<WorkerProcess>& workers, const std::function<void(std::size_t)>& on_output,
                    std::chrono::steady_clock::time_point deadline);

// Waits for the worker's end: true when it exited with status 0.
bool finished_cleanly(WorkerProcess& worker);

// Waits for the worker's end: its exit status, or -1 when it was not
// started or ended by a signal.
int exit_status(WorkerProcess& worker);

// Ends a worker that overstayed (SIGKILL: it may be stuck anywhere) and
// closes its output.
void stop_worker(WorkerProcess& worker);

}  // namespace kestrel::workers
