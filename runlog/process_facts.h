// SPDX-License-Identifier: MIT
#pragma once

// What one machine's processes need to tell whether another process that
// wrote to a shared SQLite file is still the same running process.

#include <cstdint>
#include <string>

namespace kestrel::runlog {

struct ProcessFacts {
    std::int64_t pid = 0;
    std::string boot_id;        // changes with every boot of the machine
    std::string pid_namespace;  // pids mean the same only within one namespace
    std::int64_t start = 0;     // the process's start, in clock ticks since boot
};

ProcessFacts this_process_facts();

// Whether process `pid` is running and is the one that started at `start`
// (a pid handed to a later process does not count).
bool process_running(std::int64_t pid, std::int64_t start);

}  // namespace kestrel::runlog
