// SPDX-License-Identifier: MIT
#pragma once

// A whole soak run: a network namespace of its own whose firewall drops a
// share of the datagrams to and from the simulated programmers at random,
// and several host processes in it (soak-worker), each against its own
// programmer behind its own relay. A lost reply costs a call its whole reply
// wait, so the hosts wait those out side by side.

#include <cstdint>
#include <string>

#include "soak_tally.h"

namespace kestrel::soak {

struct SoakSettings {
    std::string worker_path;  // the soak-worker executable
    int workers = 4;
    std::uint64_t calls_per_worker = 100;
    std::uint64_t seconds = 0;  // nonzero: each worker runs this long instead
    int loss_percent = 5;       // each way
    std::uint32_t seed = 1;
};

struct SoakResult {
    Tally total;
    // "firewall", or "simulator" and why the firewall could not be used.
    std::string loss_by;
    std::uint64_t firewall_drops = 0;
    int workers_failed = 0;  // ended badly or printed no tally
    std::string worker_errors;
};

SoakResult run_soak(const SoakSettings& settings);

// The figures of a run as lines for people: calls, failures by code, wrong
// successes, commands run twice, the call closest to its time budget.
std::string report(const SoakResult& result);

}  // namespace kestrel::soak
