// SPDX-License-Identifier: MIT
#include "process_facts.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace kestrel::runlog {

namespace {

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string link_target(const std::string& path) {
    std::array<char, 128> target{};
    const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

// Fields 22 (start time) and 3 (state) of /proc/PID/stat; -1 when there is
// no such process or it has died (a zombie waits only to be reaped). The
// command name (field 2) may hold spaces and parentheses, so the fields are
// counted from the last ')'.
std::int64_t start_ticks(std::int64_t pid) {
    const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3 && (field == "Z" || field == "X")) return -1;
        if (number == 22) return std::stoll(field);
    }
    return -1;
}

}  // namespace

ProcessFacts this_process_facts() {
    ProcessFacts facts;
    facts.pid = getpid();
    facts.boot_id = first_line("/proc/sys/kernel/random/boot_id");
    facts.pid_namespace = link_target("/proc/self/ns/pid");
    facts.start = start_ticks(getpid());
    return facts;
}

bool process_running(std::int64_t pid, std::int64_t start) {
    if (pid <= 0) return false;
    try {
        return start_ticks(pid) == start;
    } catch (...) {
        return false;
    }
}

}  // namespace kestrel::runlog
