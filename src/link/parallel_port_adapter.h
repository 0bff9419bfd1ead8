// SPDX-License-Identifier: MIT
#pragma once

// The port manager's parallel port driver over the platform's parallel port
// access: LPT bases from the kernel's driver, no PCI cards, no second method.

#include "link/port_hardware.h"
#include "transport/parallel_port.h"

namespace kestrel::link {

class ParallelPortAdapter final : public ParallelPortDriver {
public:
    explicit ParallelPortAdapter(transport::parallel::ParallelPortAccess& access) : access_(access) {}

    bool is_wow64() override { return transport::parallel::ParallelPortAccess::is_wow64(); }
    std::vector<std::uint16_t> lpt_bases() override;
    std::optional<std::vector<std::uint16_t>> second_method_lpt_bases() override { return std::nullopt; }
    std::optional<PciCardParameters> pci_card(int) override { return std::nullopt; }
    bool select_pci_card(const PciCardParameters&) override { return false; }

private:
    transport::parallel::ParallelPortAccess& access_;
};

}  // namespace kestrel::link
