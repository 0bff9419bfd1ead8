// SPDX-License-Identifier: MIT
// Building the port table: which ports are present and by which texts each
// one can be named.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "link/port_state.h"
#include "platform/registry_store.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "transport/ethernet_discovery.h"

namespace kestrel::link::ports {

namespace trace = support::trace;
using support::concat;
using namespace detail;

namespace {

constexpr const char* k_parallel_key = "Software\\Kexxon Instruments\\Parallel Port";
constexpr const char* k_ethernet_ip_key = "Software\\Kexxon Instruments\\Ethernet IP";
constexpr int k_max_parallel_ports = 9;
constexpr std::size_t k_column = 25;
constexpr std::size_t k_number_column = 5;

// The registry store cannot count a key's values, so the numbered values are
// read until the first gap. More than both lists can hold is never useful.
constexpr int k_max_registry_addresses = k_max_kestrel_ethernet + k_max_loopwatch_ethernet;

bool never_present(int port) {
    switch (port) {
        case 10: case 20: case 40: case 100: case 120: case 160: case 180: case 190: return true;
        default: return false;
    }
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

void add_to_list(std::vector<EthernetEntry>& list, std::size_t limit, std::string_view address) {
    for (const EthernetEntry& entry : list) {
        if (support::trimmed(entry.ip_address) == address) return;
    }
    if (list.size() < limit) list.push_back({std::string(address), k_user_specified_name, 255});
}

}  // namespace

void PortManager::scan_parallel_ports() {
    PortTable& s = table_;
    ParallelPortDriver& driver = parallel_port_driver();
    if (driver.is_wow64()) return;
    std::vector<std::uint16_t> bases = driver.lpt_bases();
    // Only the first three reported bases decide (fewer if the list is shorter); an empty list
    // also counts as none reported, so the second method is tried then too.
    const bool none_reported = std::all_of(bases.begin(), bases.begin() + std::min<std::size_t>(bases.size(), 3),
                                           [](std::uint16_t base) { return base == 0; });
    if (none_reported) {
        if (auto second = driver.second_method_lpt_bases()) bases = std::move(*second);
    }
    // The count is capped at 9 so that LPT numbers stay in ports 1..9 and never reach port 10,
    // which is never present.
    s.parallel_port_count = static_cast<int>(std::min<std::size_t>(bases.size(), k_max_parallel_ports));
    for (int n = 1; n <= s.parallel_port_count; ++n) {
        std::int32_t base = bases[static_cast<std::size_t>(n - 1)];
        // A zero base takes the registry value "virtuallpt<n>" (0 when it is missing), and the
        // port is flagged virtual whether or not a value was found.
        if (base == 0) {
            const auto value =
                platform::registry::read_integer(platform::registry::Hive::current_user, k_parallel_key,
                                                 concat("virtuallpt", n));
            base = static_cast<std::int32_t>(value.value_or(0));
            s.virtual_lpt[static_cast<std::size_t>(n)] = true;
        }
        s.records[static_cast<std::size_t>(n)].base_address = base;
    }
    // Each card found fills port 10 + card number (card 2 becomes port 12); cards that are absent
    // leave gaps, so pci_card_count need not equal the highest card number.
    for (int card = 1; card <= k_max_pci_cards; ++card) {
        auto parameters = driver.pci_card(card);
        if (!parameters) continue;
        s.pci_cards[static_cast<std::size_t>(card)] = *parameters;
        s.records[static_cast<std::size_t>(10 + card)].base_address = k_nonparallel_base;
        ++s.pci_card_count;
    }
}

// Both enumerations must run before the counts are read. Each clamp keeps a family inside its port
// range: Kestrel USB 101..119, LoopWatch USB 161..179, OpenSDA 181..189.
void PortManager::scan_usb() {
    PortTable& s = table_;
    KestrelUsbDevices& usb = kestrel_usb_devices();
    usb.enumerate();
    WayfinderProbes& probes = wayfinder_probes();
    probes.enumerate();
    s.kestrel_usb = std::clamp(usb.count(UsbFamily::kestrel), 0, 19);
    s.loopwatch_usb = std::clamp(usb.count(UsbFamily::loopwatch), 0, 19);
    s.opensda_usb = std::clamp(usb.count(UsbFamily::opensda), 0, 9);
    s.ftdi_probes = std::clamp(probes.ftdi_count(), 0, k_max_wayfinder_usb);
    // WinDriver probes get only what FTDI probes leave, so both kinds together fit within
    // k_max_wayfinder_usb.
    s.windriver_probes = std::clamp(probes.windriver_count(), 0, k_max_wayfinder_usb - s.ftdi_probes);
    const auto mark = [&](int first, int count) {
        for (int i = 0; i < count; ++i) s.records[static_cast<std::size_t>(first + i)].base_address = k_nonparallel_base;
    };
    mark(101, s.kestrel_usb);
    mark(161, s.loopwatch_usb);
    mark(181, s.opensda_usb);
    // Wayfinder ports start at 21 with FTDI probes first and WinDriver probes following, in one
    // unbroken run.
    mark(21, s.ftdi_probes + s.windriver_probes);
    if (trace::on()) {
        trace::write_line(concat("wdusb_number_of_devices_usbwayfinder=", s.windriver_probes));
        trace::write_line(concat("kxusb2_number_of_devices_enumerated=", s.ftdi_probes));
    }
}

// Compares the trimmed serial of each Kestrel USB device with the name exactly, case included;
// returns false when no Kestrel USB device was counted.
bool PortManager::name_matches_usb_kestrel(std::string_view name) {
    for (int n = 1; n <= table_.kestrel_usb; ++n) {
        if (support::trimmed(kestrel_usb_devices().serial_text(UsbFamily::kestrel, n)) == name) return true;
    }
    return false;
}

// Reads discovery records 1..count after discover(). Records with a negative model code are
// dropped, and entries past a full list are dropped without notice.
void PortManager::collect_discovery() {
    PortTable& s = table_;
    transport::ethernet::EthernetTransport& ethernet = transports_.ethernet;
    ethernet.discover();
    const int count = std::min(ethernet.discovery_count(), transport::ethernet::k_max_discovered);
    for (int i = 1; i <= count; ++i) {
        const transport::DeviceInformation& record = ethernet.discovery_record(i);
        if (record.model_code < 0) continue;
        EthernetEntry entry{std::string(support::trimmed(record.ip_address)), std::string(support::trimmed(record.device_name)),
                            record.model_code};
        // Model 2 goes to the LoopWatch list and is never checked against usb_match_filter.
        if (record.model_code == 2) {
            if (s.loopwatch_ethernet.size() < k_max_loopwatch_ethernet) s.loopwatch_ethernet.push_back(std::move(entry));
            continue;
        }
        // With the filter on, a Kestrel unit is kept only when its device name matches the serial
        // of a connected Kestrel USB device.
        if (s.usb_match_filter && !name_matches_usb_kestrel(entry.device_name)) continue;
        if (s.kestrel_ethernet.size() < k_max_kestrel_ethernet) s.kestrel_ethernet.push_back(std::move(entry));
    }
}

// Reads "virtualip1", "virtualip2", ... and stops at the first missing value; an empty value does
// not stop the loop, because add_user_specified_address skips it.
void PortManager::add_registry_addresses() {
    for (int n = 1; n <= k_max_registry_addresses; ++n) {
        const auto address = platform::registry::read_string(platform::registry::Hive::current_user,
                                                             k_ethernet_ip_key, concat("virtualip", n));
        if (!address) break;
        add_user_specified_address(*address);
    }
}

// Rebuilds only the text fields and the class of one port; base_address is left as it is, so
// trace_table can still tell present ports (non-zero) from absent ones.
void PortManager::fill_record(int port) {
    PortTable& s = table_;
    PortRecord& record = s.records[static_cast<std::size_t>(port)];
    record.range_id.clear();
    record.secondary_id.clear();
    record.unique_id.clear();
    record.subkind = 0;
    // The range id is always "ETHERNET<n>"; the texts are set only while n is within the list.
    // Port 43 gives "ETHERNET3" and list entry [2]. Entries added by the user get no unique id.
    const auto ethernet = [&](const std::vector<EthernetEntry>& list, int n) {
        record.range_id = concat("ETHERNET", n);
        if (n <= static_cast<int>(list.size())) {
            const EthernetEntry& entry = list[static_cast<std::size_t>(n - 1)];
            record.secondary_id = limited(entry.ip_address);
            if (entry.device_name != k_user_specified_name) record.unique_id = limited(entry.device_name);
        }
    };
    // Port 105 gives "USB5" and the serial of Kestrel device 5; past the device count, only the
    // range id is set.
    const auto usb = [&](UsbFamily family, int n, int count) {
        record.range_id = concat("USB", n);
        if (n <= count) record.unique_id = limited(kestrel_usb_devices().serial_text(family, n));
    };
    // Checked first, because the boundary ports 10, 20, 40, ... would otherwise fall into the next
    // range below them.
    if (never_present(port)) {
        record.port_class = k_class_never_present;
    } else if (port < 10) {
        record.port_class = k_class_parallel;
        // The LPT and PCI names are set even for ports that have no hardware.
        record.unique_id = concat("LPT", port);
    } else if (port < 20) {
        record.port_class = k_class_parallel;
        record.unique_id = concat("PCI", port - 10);
    } else if (port < 40) {
        record.port_class = k_class_wayfinder_usb;
        record.range_id = concat("USB", port - 20);
        // Port 25 gives "USB5" and the Wayfinder info text of probe 5.
        record.unique_id = limited(wayfinder_usb_info(port - 20, 1));
    } else if (port < 100) {
        record.port_class = k_class_kestrel;
        ethernet(s.kestrel_ethernet, port - 40);
    } else if (port < 120) {
        record.port_class = k_class_kestrel;
        usb(UsbFamily::kestrel, port - 100, s.kestrel_usb);
    } else if (port < 160) {
        record.port_class = k_class_kestrel;
        record.subkind = 1;
        ethernet(s.loopwatch_ethernet, port - 120);
    } else if (port < 180) {
        record.port_class = k_class_kestrel;
        record.subkind = 1;
        usb(UsbFamily::loopwatch, port - 160, s.loopwatch_usb);
    } else if (port < 190) {
        record.port_class = k_class_kestrel;
        record.subkind = 2;
        usb(UsbFamily::opensda, port - 180, s.opensda_usb);
    } else {
        record.port_class = k_class_kestrel;
        // Port 195 gives "ttyS5" and "COM5".
        record.range_id = concat("ttyS", port - 190);
        record.unique_id = concat("COM", port - 190);
    }
}

namespace {

// Prints only ports whose base_address is non-zero. Texts longer than a column push the later
// columns to the right.
void trace_table(const PortTable& s) {
    if (!trace::on()) return;
    trace::write_line(concat(padded("Port#", k_number_column), padded("Unique ID", k_column),
                             padded("Port Range Identifier", k_column), padded("Unique Secondary ID", k_column)));
    for (int port = k_first_port; port <= k_last_port; ++port) {
        const PortRecord& record = s.records[static_cast<std::size_t>(port)];
        if (record.base_address == 0) continue;
        trace::write_line(concat(padded(concat(port), k_number_column), padded(record.unique_id, k_column),
                                 padded(record.range_id, k_column), padded(record.secondary_id, k_column)));
    }
}

}  // namespace

// The flag is set before any scan runs, so ensure_port_table will not start a second build while
// this one is in progress. Open hardware is released before the records are wiped.
void PortManager::build_port_table() {
    PortTable& s = table_;
    s.table_built = true;
    release_open_hardware();
    // Connections keep their own carriers across a rebuild, but no port counts
    // as open any more: the next LOAD_PORT_DRIVER opens it again.
    s.open_port = 0;
    s.records.fill(PortRecord{});
    s.virtual_lpt.fill(false);
    s.pci_cards.fill(std::nullopt);
    s.pci_card_count = s.parallel_port_count = 0;
    s.kestrel_usb = s.loopwatch_usb = s.opensda_usb = s.ftdi_probes = s.windriver_probes = 0;
    s.kestrel_ethernet.clear();
    s.loopwatch_ethernet.clear();

    // Programmers answer the broadcast while the other carriers are enumerated.
    if (s.network_discovery) transports_.ethernet.broadcast_find_kestrels();
    scan_parallel_ports();
    // Serial ports 191 and up are always listed as present.
    for (int port = 191; port <= k_last_port; ++port) {
        s.records[static_cast<std::size_t>(port)].base_address = k_nonparallel_base;
    }
    // USB is scanned before discovery because the usb_match_filter check reads the Kestrel USB
    // count and serials.
    scan_usb();
    if (s.network_discovery) collect_discovery();
    // Registry addresses come after discovery, so a discovered unit keeps its device name; its
    // duplicate address from the registry is then ignored.
    add_registry_addresses();
    refresh_records();
}

namespace detail {

// Keeps the first 255 bytes; shorter text is returned whole.
std::string limited(std::string_view text) { return std::string(text.substr(0, k_max_text)); }

}  // namespace detail

// Ethernet ports are marked from the current list sizes, so addresses added after the build show
// up here. Every port in k_first_port..k_last_port is then refilled.
void PortManager::refresh_records() {
    PortTable& s = table_;
    const auto mark = [&](int first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            s.records[static_cast<std::size_t>(first) + i].base_address = k_nonparallel_base;
        }
    };
    mark(41, s.kestrel_ethernet.size());
    mark(121, s.loopwatch_ethernet.size());
    for (int port = k_first_port; port <= k_last_port; ++port) fill_record(port);
    trace_table(s);
}

void PortManager::ensure_port_table() {
    if (!table_.table_built) build_port_table();
}

const PortRecord& PortManager::port_record(int port) const {
    // Out-of-range ports get the shared absent record instead of an index outside the array.
    if (port < k_first_port || port > k_last_port) return absent_record_;
    return table_.records[static_cast<std::size_t>(port)];
}

bool PortManager::virtual_parallel_port(int port) const {
    // Only ports 1..9 can ever be flagged, by scan_parallel_ports.
    return port >= k_first_port && port <= k_last_port && table_.virtual_lpt[static_cast<std::size_t>(port)];
}

// The address goes into both lists, each checked for duplicates and its own limit separately, so a
// full Kestrel list does not keep it out of the LoopWatch list. The port records change only when
// refresh_records runs next.
void PortManager::add_user_specified_address(std::string_view address) {
    const std::string_view wanted = support::trimmed(address);
    // An empty value would list a port that nothing can be reached at.
    if (wanted.empty()) return;
    add_to_list(table_.kestrel_ethernet, k_max_kestrel_ethernet, wanted);
    add_to_list(table_.loopwatch_ethernet, k_max_loopwatch_ethernet, wanted);
}

bool is_ipv4_text(std::string_view text) {
    std::string_view parts[4];
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return false;
        parts[i] = rest.substr(0, dot);
        rest.remove_prefix(dot + 1);
    }
    parts[3] = rest;
    for (std::string_view part : parts) {
        if (part.empty()) return false;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc{} || end != part.data() + part.size() || value >= 256) return false;
    }
    return true;
}

}  // namespace kestrel::link::ports
