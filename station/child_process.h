// SPDX-License-Identifier: MIT
#pragma once

// The station's worker processes (kestrelctl). Each dies with the station
// (PR_SET_PDEATHSIG): a station that is killed leaves no worker talking to a
// programmer behind it, and the rows of the runs it had under way are
// marked INTERRUPTED when the log is next opened. Their output (standard
// output and error together) is read line by line on the caller's thread,
// which sleeps in read() while a worker is quiet.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::station {

// kestrelctl's exit code for a programmer that is not there (not answering, no such name).
inline constexpr int k_exit_not_found = 3;

class ChildProcess {
public:
    // Starts arguments[0] in `folder` (when not empty); throws std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& folder = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Calls `on_line` for every line until the output closes (the child ended).
    void read_lines(const std::function<void(const std::string&)>& on_line);
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int wait();
    // Asks it to stop (SIGTERM: a run loop ends after the run under way).
    void terminate();

    pid_t pid() const { return pid_; }

private:
    // A stop from another thread must never signal a process id that wait() has already given back.
    std::mutex mutex_;
    pid_t pid_ = -1;
    int output_ = -1;
    bool waited_ = false;
    int status_ = -1;
};

// Runs a child to its end and returns its exit status and all it printed.
struct ChildResult {
    int status = -1;
    std::string output;
};
ChildResult run_to_end(const std::vector<std::string>& arguments, const std::string& folder = {});

}  // namespace kestrel::station
