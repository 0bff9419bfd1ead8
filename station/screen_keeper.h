// SPDX-License-Identifier: MIT
#pragma once

// The screens (and whether they answer) of programmers that no job is
// using: read with `kestrelctl display` now and then, never while a job's
// worker talks to the same programmer. A job's own worker leaves its screen
// after every run, so a running programmer is never asked twice.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "job_runner.h"
#include "programmer_board.h"

namespace kestrel::station {

class ScreenKeeper {
public:
    // Discovery names the configured programmers first; with `discover` the
    // programmers it finds join the board too.
    ScreenKeeper(ProgrammerBoard& board, JobRunner& jobs, std::string kestrelctl, std::string screen_folder,
                 std::chrono::milliseconds interval, bool discover);
    ~ScreenKeeper();

private:
    void keep();
    void read_screen(const std::string& id);

    ProgrammerBoard& board_;
    JobRunner& jobs_;
    std::string kestrelctl_;
    std::string folder_;
    std::chrono::milliseconds interval_;
    bool discover_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrel::station
