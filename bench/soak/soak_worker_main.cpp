// SPDX-License-Identifier: MIT
// One host process of a soak run (see soak_driver.h):
//
//   soak-worker HOST_SIDE_IP PROGRAMMER_IP SEED CALLS SECONDS SIMULATOR_LOSS_PERCENT
//
// prints the tally lines of soak_tally.h.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "soak_workload.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: soak-worker HOST_SIDE_IP PROGRAMMER_IP SEED CALLS SECONDS SIMULATOR_LOSS_PERCENT\n");
        return 2;
    }
    kestrel::soak::WorkloadSettings settings;
    settings.host_side_ip = argv[1];
    settings.programmer_ip = argv[2];
    settings.seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    settings.calls = std::strtoull(argv[4], nullptr, 10);
    settings.seconds = std::strtoull(argv[5], nullptr, 10);
    settings.simulator_loss_percent = std::atoi(argv[6]);
    try {
        std::fputs(kestrel::soak::run_workload(settings).to_text().c_str(), stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak-worker: %s\n", error.what());
        return 1;
    }
    return 0;
}
