// SPDX-License-Identifier: MIT
#pragma once

// One host's share of a soak: a simulated programmer behind a relay, and a
// mix of calls through the exported functions against it, each judged on its
// data and on its time. Runs in a process of its own, since the library's
// state and lock are per process.

#include <cstdint>
#include <string>

#include "soak_tally.h"

namespace kestrel::soak {

struct WorkloadSettings {
    std::string host_side_ip;        // the relay: what the host connects to
    std::string programmer_ip;       // the simulated programmer
    std::uint32_t seed = 1;
    std::uint64_t calls = 100;       // stop after this many calls ...
    std::uint64_t seconds = 0;       // ... or, when nonzero, after this long
    int simulator_loss_percent = 0;  // the simulator's own loss, where the firewall cannot drop
};

// The worst a call may take: every request it made may cost both passes of
// the transport, each two acknowledgement waits and the reply wait of its
// time-out, plus slack for a slow (sanitized, loaded) machine.
std::uint64_t call_budget_ms(std::uint64_t requests, std::uint32_t time_out_ms);

Tally run_workload(const WorkloadSettings& settings);

}  // namespace kestrel::soak
