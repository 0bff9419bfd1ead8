// SPDX-License-Identifier: MIT
#pragma once

// Host processes run side by side, each printing its figures on its standard
// output: the SDK's lock is per process, so work that waits out lost replies
// runs in many processes at once and the caller gathers what each printed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrel::workers {

struct WorkerProcess {
    pid_t pid = -1;  // -1: it could not be started
    int output = -1;
    std::string text;  // what it printed
};

// Starts `arguments[0]` with the rest as its arguments, its standard output
// into a pipe that only this process holds.
WorkerProcess start_worker(const std::vector<std::string>& arguments);

// Reads what every worker prints until all have closed their output.
void collect_output(std::vector<WorkerProcess>& workers);

// Waits for the worker's end: true when it exited with status 0.
bool finished_cleanly(WorkerProcess& worker);

}  // namespace kestrel::workers
