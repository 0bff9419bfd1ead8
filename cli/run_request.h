// SPDX-License-Identifier: MIT
#pragma once

// What `kestrelctl run` was asked to do, apart from the programmers to do it
// on: one port runs in this process (run_on_port); several go to a gang
// runner that starts one `run PORT N --wait --timeout S --events` worker per
// programmer.

#include <cstdint>
#include <string>

namespace kestrelctl {

// Where and how runs are recorded; an empty location records nothing.
struct LogRequest {
    std::string location;     // --log, else KESTREL_LOG
    std::string job;          // free text on every row
    std::string station;      // the writer's name; the host name when empty
    std::string serial_pool;  // allocate, write and verify a number of this pool before each run
    std::string image_file;   // the file the image was stored from: its name and pseudo CRC go on the row
    bool metrics = false;     // read the run's metrics document onto its row

    bool enabled() const { return !location.empty(); }
};

struct RunRequest {
    std::int32_t image = 0;    // image number, internal images first
    bool wait = false;         // poll until the run has finished
    double timeout_s = 60.0;   // how long --wait waits, in seconds
    bool events = false;       // stage lines and the result as JSON lines, for a parent process
    std::uint32_t count = 1;   // runs one after another on the same connection; 0: until stopped
    bool keep_going = false;   // go on after a run that did not pass (its failure is reported, the loop goes on)
    std::string screen_file;   // the programmer's screen after each run, written here (a bitmap)
    LogRequest log;
};

// Runs the request on one programmer; the exit code (k_exit_ok, or
// k_exit_device for a run that finished with errors); throws CliError.
int run_on_port(const RunRequest& request, const std::string& port);

}  // namespace kestrelctl
