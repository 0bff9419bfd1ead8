// SPDX-License-Identifier: MIT
#pragma once

// The text face of the simulator: programmer specs on the command line and
// the line-based control channel that a parent process (or a person) uses on
// kestrel-sim's standard input. Every command answers zero or more
// information lines and then exactly one line "ok" or "error: <why>".

#include <string>
#include <string_view>
#include <vector>

#include "simulator.h"

namespace kestrel::sim {

// "ip=127.0.0.2,name=Line1,model=13,fw=4.10" into a config; a backslash
// escapes a comma inside a value. Throws SimError on unknown keys or values.
void parse_programmer_spec(std::string_view spec, ProgrammerConfig& config);
// Identity keys only (what "identity <id> ..." may change).
void parse_identity_spec(std::string_view spec, Identity& identity);
// Device-model keys only (what "device <id> ..." may change).
void parse_device_spec(std::string_view spec, DeviceModel& device);
// "state <id> images=2+1 selected=1 running=0 error=0x0000@0x00000000 ..."
std::string describe_device(int id, const DeviceModel& device);

// One fault setting, e.g. ("drop_acks", "2").
void apply_fault_setting(Faults& faults, std::string_view key, std::string_view value);

// "programmer <id> name=<name> model=<m> ip=<ip or -> serial=<path or ->"
std::string describe_programmer(const Simulator& simulator, int id);
std::string describe_counters(const Counters& counters);

class ControlSession {
public:
    explicit ControlSession(Simulator& simulator) : simulator_(simulator) {}
    std::vector<std::string> handle(std::string_view line);
    bool quit_requested() const { return quit_; }

private:
    Simulator& simulator_;
    bool quit_ = false;
};

// The text of kestrel-sim --help (also the control channel's "help").
std::string usage_text();

}  // namespace kestrel::sim
