// SPDX-License-Identifier: MIT
// Resolving a caller's name for a port, and the programmers found automatically.

#include "link/port_manager.h"
#include "support/text_format.h"

namespace kestrel::link::ports {

namespace {

// Trims the record's text and compares it in upper case with `wanted`, which the caller has
// already trimmed and upper-cased; a record text that is blank after trimming never matches.
bool same_text(std::string_view wanted, std::string_view candidate) {
    const std::string_view text = support::trimmed(candidate);
    return !text.empty() && support::upper_case(text) == wanted;
}

}  // namespace

std::optional<int> PortManager::find_port(std::string_view identifier, std::uint8_t wanted_class,
                                          std::uint8_t wanted_subkind, bool add_if_ip) {
    ensure_port_table();
    // IP texts are only added for Kestrel-class lookups with subkind 0 or 1, or for lookups across
    // every class.
    const bool ip_class = (wanted_class == k_class_kestrel && wanted_subkind <= 1) ||
                          wanted_class == k_class_never_present;
    if (add_if_ip && ip_class && is_ipv4_text(identifier)) {
        add_user_specified_address(identifier);
        // A new address needs its port marked present as well as its texts filled,
        // or the caller could never reach an address that discovery missed.
        refresh_records();
    }
    const std::string wanted = support::upper_case(support::trimmed(identifier));
    // Ports are tried in ascending number, so when several records carry the same text the lowest
    // port number wins.
    for (int port = k_first_port; port <= k_last_port; ++port) {
        const PortRecord& record = port_record(port);
        if (record.base_address == 0) continue;
        // With k_class_never_present, class and subkind are not checked, so every present port is
        // a candidate.
        if (wanted_class != k_class_never_present) {
            if (record.port_class != wanted_class) continue;
            if (wanted_class == k_class_kestrel && record.subkind != wanted_subkind) continue;
        }
        if (same_text(wanted, record.unique_id) || same_text(wanted, record.range_id) ||
            same_text(wanted, record.secondary_id)) {
            return port;
        }
    }
    return std::nullopt;
}

int PortManager::autodetected_count() {
    ensure_port_table();
    // Only Kestrel programmers count: the USB device count plus the length of the Kestrel Ethernet
    // list; Loopwatch entries are left out.
    return table_.kestrel_usb + static_cast<int>(table_.kestrel_ethernet.size());
}

int PortManager::autodetected_port(int index) {
    const int count = autodetected_count();
    if (index < 1 || index > count) return 0;
    const int usb = table_.kestrel_usb;
    // USB indices map to 100 + index, the rest to Ethernet ports from 41: with two USB devices,
    // index 2 gives 102 and index 3 gives 41.
    return index <= usb ? 100 + index : 40 + (index - usb);
}

std::string PortManager::autodetected_information(int index, int information_type) {
    const int port = autodetected_port(index);
    if (port == 0) return {};
    const PortRecord& record = port_record(port);
    switch (information_type) {
        case 1: return record.secondary_id;
        case 2: return record.unique_id;
        case 3: return record.range_id;
        default: return {};
    }
}

}  // namespace kestrel::link::ports
