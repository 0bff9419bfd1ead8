// SPDX-License-Identifier: MIT
#pragma once

// Shared between the port manager's own units only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/port_hardware.h"
#include "link/port_manager.h"
#include "transport/transports.h"

namespace kestrel::link::ports::detail {

inline constexpr std::size_t k_max_text = 255;

struct PortManagerState {
    bool table_built = false;
    std::array<PortRecord, k_last_port + 1> records{};  // index 0 unused
    std::array<bool, k_last_port + 1> virtual_lpt{};
    std::array<std::optional<PciCardParameters>, k_max_pci_cards + 1> pci_cards{};  // index 0 unused
    int pci_card_count = 0;
    int parallel_port_count = 0;

    int kestrel_usb = 0;
    int loopwatch_usb = 0;
    int opensda_usb = 0;
    int ftdi_probes = 0;       // k: Wayfinder devices 1..k
    int windriver_probes = 0;  // m: Wayfinder devices k+1..k+m

    std::vector<EthernetEntry> kestrel_ethernet;
    std::vector<EthernetEntry> loopwatch_ethernet;

    int open_port = 0;
    int current_port = 0;
    std::array<std::int32_t, 3> bases{};
    std::uint8_t wayfinder_subtype = 0;
    bool wayfinder_mini = false;
    std::string current_port_name;
    int current_wayfinder_device = 0;  // 0: none open

    transport::Transports* transports = nullptr;  // the library's, set at load

    bool network_discovery = true;
    bool usb_match_filter = false;
};

PortManagerState& state();

// Blanks and control characters count as white space, as in every name the hardware reports.
std::string limited(std::string_view text);

// Marks the Ethernet ports present for the list entries, fills every record's
// texts, class and subkind from the port number, and traces the table.
void refresh_records();

// Lets go of the probe that is open, if any (enumeration does this before it
// looks at the hardware again).
void release_open_hardware();

}  // namespace kestrel::link::ports::detail
