// SPDX-License-Identifier: MIT
#include "link/parallel_port_adapter.h"

namespace kestrel::link {

std::vector<std::uint16_t> ParallelPortAdapter::lpt_bases() {
    namespace parallel = transport::parallel;
    if (!access_.driver_open() && access_.open_driver(1) != parallel::Status::success) return {};
    // A reachable driver knows all three ports, even those without a base, so
    // the port manager can still give them one from the registry.
    std::vector<std::uint16_t> bases;
    for (int lpt = 1; lpt <= parallel::k_lpt_ports; ++lpt) {
        const parallel::LptBase answer = access_.lpt_base(lpt);
        if (answer.status != parallel::Status::success) return {};
        bases.push_back(answer.base);
    }
    return bases;
}

}  // namespace kestrel::link
