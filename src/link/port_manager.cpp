// SPDX-License-Identifier: MIT
// Opening and closing the current port.

#include "link/port_manager.h"

#include <algorithm>

#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_state.h"
#include "platform/monotonic_clock.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::link::ports {

namespace trace = support::trace;
using support::concat;
using detail::limited;
using detail::PortTable;

namespace {

// Passed to open_ftdi as both of its time-out arguments.
constexpr std::uint32_t k_probe_time_out_ms = 3000;
// Pause before each USB reopen attempt; reopen_after_reset derives the number of attempts from the
// limit in whole seconds.
constexpr std::uint32_t k_usb_retry_pause_ms = 1000;
// Serves both as the first wait and as the time-out of each presence query.
constexpr std::uint32_t k_ethernet_retry_ms = 1250;
// LOAD_PORT_DRIVER attempts for media other than USB and Ethernet, made back to back after one
// sleep of the whole limit.
constexpr int k_reopen_attempts = 5;
// A device number outside 1..19 opens device 1 instead.
constexpr int k_max_usb_device_number = 19;


void trace_line(const char* text) {
    KESTREL_TRACE(text);
}

// The record's base and the two addresses after it; a base of 256 gives 256, 257 and 258.
void set_bases_from_record(PortTable& s, int port) {
    const std::int32_t base = s.records[static_cast<std::size_t>(port)].base_address;
    s.bases = {base, base + 1, base + 2};
}

void set_nonparallel_bases(PortTable& s) {
    s.bases = {k_nonparallel_base, k_nonparallel_base + 1, k_nonparallel_base + 2};
}

// Returns the 1-based comma-separated field: field 2 of "A,B,C" is "B", the last field runs to the
// end, and a field past the last comma is empty.
std::string descriptor_field(std::string_view descriptor, int field) {
    for (int i = 1; i < field; ++i) {
        const std::size_t comma = descriptor.find(',');
        if (comma == std::string_view::npos) return {};
        descriptor.remove_prefix(comma + 1);
    }
    return std::string(descriptor.substr(0, descriptor.find(',')));
}

// The checks run in this order, so a text holding both "ZLNOV" and "RQT" yields 4; the values
// match the subtypes listed for wayfinder_subtype().
std::uint8_t subtype_of(const std::string& field) {
    if (field.find("(LR)") != std::string::npos) return 1;
    if (field.find("QX") != std::string::npos) return 2;
    if (field.find("ZLNOV") != std::string::npos) return 4;
    if (field.find("RQT") != std::string::npos) return 3;
    return 0;
}

// Medium, current port and the nonparallel bases are set before the open is tried; on failure
// LOAD_PORT_DRIVER clears the current port and bases again. Port 103 with first 100 opens device
// 3.
bool open_usb_device(Link& link, PortTable& s, int port, int first, UsbFamily family) {
    link.set_medium(Medium::kestrel_usb);
    s.current_port = port;
    set_nonparallel_bases(s);
    int number = port - first;
    if (number < 1 || number > k_max_usb_device_number) number = 1;
    // The carrier numbers the families from 1: programmers, trace probes, then the others.
    if (!link.carrier().open_usb(number, static_cast<int>(family) + 1)) return false;
    link.set_kind(LinkKind::kestrel);
    link.set_subkind(static_cast<std::uint8_t>(family));
    return true;
}

// Sets the medium only when the open succeeded and passes the outcome through unchanged.
support::Outcome<> opened_with(Link& link, support::Outcome<> opened, Medium medium) {
    if (opened) link.set_medium(medium);
    return opened;
}

}  // namespace

PortManager::PortManager(transport::Transports& transports) : transports_(transports), hardware_(transports) {}

// Chooses the carrier from the port number alone; the ranges are tested in rising order, so each
// branch covers everything above the previous bound.
bool PortManager::open_by_range(Link& link, int port) {
    PortTable& s = table_;
    // Ports up to 9 are parallel: nothing is opened, so this branch cannot fail.
    if (port <= 9) {
        link.set_medium(Medium::parallel);
        link.set_kind(LinkKind::none);
        s.current_port = port;
        set_bases_from_record(s, port);
        return true;
    }
    if (port <= 19) {
        link.set_medium(Medium::pci_parallel);
        link.set_kind(LinkKind::none);
        // Card slot is port − 10; an empty slot fails before any bookkeeping is changed.
        const auto& card = s.pci_cards[static_cast<std::size_t>(port - 10)];
        if (!card) return false;
        s.current_port = port;
        ParallelPortDriver& driver = parallel_port_driver();
        // When the driver reports WOW64, no card is selected.
        if (!driver.is_wow64()) driver.select_pci_card(*card);
        set_bases_from_record(s, port);
        return true;
    }
    if (port <= 39) {
        link.set_medium(Medium::wayfinder_usb);
        link.set_kind(LinkKind::wayfinder);
        s.current_port = port;
        set_nonparallel_bases(s);
        // Port 25 opens Wayfinder device 5.
        return open_wayfinder_usb_device(link, port - 20);
    }
    // Because ports up to 39 are already handled, this branch starts at 40; ports 120..159 are
    // Loopwatch, the rest Kestrel.
    if (port <= k_last_kestrel_ethernet_port || (port >= 120 && port <= k_last_loopwatch_ethernet_port)) {
        link.set_medium(Medium::ethernet);
        link.set_kind(LinkKind::kestrel);
        link.set_subkind(port <= k_last_kestrel_ethernet_port ? k_subkind_kestrel : k_subkind_loopwatch);
        // The Ethernet address is the record's secondary ID; current port and bases are set only
        // after the carrier opened.
        const std::string address = s.records[static_cast<std::size_t>(port)].secondary_id;
        if (!link.carrier().open_ethernet(address)) return false;
        s.current_port = port;
        set_bases_from_record(s, port);
        return true;
    }
    if (port <= k_last_kestrel_usb_port) return open_usb_device(link, s, port, 100, UsbFamily::kestrel);
    if (port >= 160 && port <= 179) return open_usb_device(link, s, port, 160, UsbFamily::loopwatch);
    if (port >= 180 && port <= 189) return open_usb_device(link, s, port, 180, UsbFamily::opensda);
    // Every remaining number is treated as serial; port 193 opens COM3 through com_port_number.
    link.set_medium(Medium::serial);
    link.set_kind(LinkKind::kestrel);
    link.set_subkind(k_subkind_kestrel);
    s.current_port = port;
    set_bases_from_record(s, port);
    return link.carrier().open_serial(com_port_number(port)).has_value();
}

// HS_ERROR always becomes good; the medium-specific after_reopen step runs only when asked for and
// when identification reports the Meridian framework.
void PortManager::reopened(Link& link, bool meridian_step) {
    link.set_HS_ERROR(k_link_good);
    if (!meridian_step || !identification_.meridian_framework()) return;
    if (link.medium() == Medium::wayfinder_usb) {
        wayfinder_probes().after_reopen();
    } else if (link.medium() == Medium::kestrel_usb) {
        kestrel_usb_devices().after_reopen();
    }
}

// Closes the probes and resets the probe bookkeeping, so subtype, mini flag and current Wayfinder
// device read as none afterwards.
void PortManager::release_open_hardware() {
    PortTable& s = table_;
    wayfinder_probes().close();
    s.wayfinder_subtype = 0;
    s.wayfinder_mini = false;
    s.current_wayfinder_device = 0;
}

bool PortManager::LOAD_PORT_DRIVER(Link& link, int port) {
    KESTREL_TRACE(concat("LOAD_PORT_DRIVER(", port, ")"));
    // Recording this manager on the link lets the free reopen_after_reset find it later.
    link.set_port_manager(*this);
    ensure_port_table();
    PortTable& s = table_;
    if (trace::on()) {
        for (int i = k_first_port; i <= k_last_port; ++i) {
            const auto base = static_cast<std::uint32_t>(s.records[static_cast<std::size_t>(i)].base_address);
            // Only the low 16 bits of each base are traced, as four hex digits.
            trace::write_line(concat("port(", i, ")=$", support::hex_digits(base & 0xFFFF, 4)));
        }
    }
    if (port < k_first_port || port > k_last_port) {
        trace_line("LOAD_PORT_DRIVER : ACK - Portnum out of RANGE!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return false;
    }
    if (s.records[static_cast<std::size_t>(port)].base_address == 0) {
        trace_line("LOAD_PORT_DRIVER : ACK - BASE_ADDRESS is 0!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return false;
    }
    // Reopening the port that is already open is skipped and reported as success.
    if (link.port_open() && port == s.open_port) {
        trace_line("LOAD_PORT_DRIVER : Port is already open! Exit!");
        return true;
    }
    // Any open port is closed first, which also marks the link closed and resets its subkind.
    close_port(link);
    const bool opened = open_by_range(link, port);
    // After a failure the current port and bases are cleared, so the check below leaves the link
    // marked closed.
    if (!opened) {
        s.current_port = 0;
        s.bases = {};
    }
    // On success both are set (the record's base was checked nonzero), so the link is marked open
    // and open_port remembers the port for the shortcut above.
    if (s.bases[0] != 0 && s.current_port != 0) {
        link.set_port_open(true);
        s.open_port = port;
    }
    return opened;
}

// Releases the probe hardware, then clears the link's port class, probe attachment, open flag and
// carrier. open_port and current_port are kept.
void PortManager::close_port(Link& link) {
    release_open_hardware();
    link.set_port_class(PortClass::none);
    wayfinder_port_.detach(link);
    link.set_port_open(false);
    link.carrier().close();
    link.set_subkind(k_subkind_kestrel);
}

bool PortManager::open_wayfinder_usb_device(Link& link, int number) {
    link.set_port_manager(*this);
    close_port(link);
    PortTable& s = table_;
    // FTDI probes come first, WinDriver probes after them: with 2 FTDI and 3 WinDriver probes,
    // number 4 is WinDriver probe 2.
    const int ftdi = s.ftdi_probes;
    const int total = ftdi + s.windriver_probes;
    if (number < 1 || number > total) {
        s.current_port_name.clear();
        return false;
    }
    bool opened = false;
    if (number <= ftdi) {
        opened = wayfinder_probes().open_ftdi(number, k_probe_time_out_ms, k_probe_time_out_ms);
        if (opened) link.set_port_class(PortClass::ftdi);
    } else {
        WayfinderProbes& probes = wayfinder_probes();
        opened = probes.open_windriver(probes.windriver_serial_text(number - ftdi));
        if (opened) {
            link.set_port_class(PortClass::windriver);
            // The mini flag and the subtype both come from the second descriptor field,
            // upper-cased.
            const std::string field = support::upper_case(descriptor_field(probes.windriver_descriptor(number - ftdi), 2));
            s.wayfinder_mini = field.find("MINI") != std::string::npos;
            s.wayfinder_subtype = subtype_of(field);
        }
    }
    if (opened) {
        s.current_wayfinder_device = number;
        wayfinder_port_.attach(link);
    }
    // The port name is taken from info type 2 even when the open failed.
    s.current_port_name = limited(wayfinder_usb_info(number, 2));
    return opened;
}

std::string PortManager::wayfinder_usb_info(int number, int info_type) {
    const PortTable& s = table_;
    if (number < 1) return {};
    // FTDI probes pass info types 1, 2, 3 and 99 to the probe library; any other type is empty.
    if (number <= s.ftdi_probes) {
        switch (info_type) {
            case 1: case 2: case 3: case 99: return wayfinder_probes().ftdi_info(number, info_type);
            default: return {};
        }
    }
    const int windriver = number - s.ftdi_probes;
    if (windriver > s.windriver_probes) return {};
    if (info_type == 1) return wayfinder_probes().windriver_serial_text(windriver);
    // For WinDriver probes, type 1 is the serial text, types 2..7 are that field of the descriptor
    // and 99 is the whole descriptor; a number past the last probe is empty.
    if (info_type >= 2 && info_type <= 7) {
        return descriptor_field(wayfinder_probes().windriver_descriptor(windriver), info_type);
    }
    if (info_type == 99) return wayfinder_probes().windriver_descriptor(windriver);
    return {};
}

std::string PortManager::ethernet_address_of_port(int port) const {
    if (is_ethernet_port(port)) return port_record(port).secondary_id;
    return {};
}

// Only Kestrel ranges are accepted, through kind_of_port; the port table is left untouched.
support::Outcome<> PortManager::open_programmer_port(Link& link, int port) {
    link.set_port_manager(*this);
    switch (kind_of_port(port)) {
        case PortKind::ethernet: return open_programmer_at(link, port_record(port).secondary_id);
        case PortKind::usb:
            // Port 103 opens USB device 3 in family 1, the programmers.
            return opened_with(link, link.carrier().open_usb(port - k_first_kestrel_usb_port + 1, 1),
                               Medium::kestrel_usb);
        case PortKind::serial: return open_programmer_on_com_port(link, com_port_number(port));
        case PortKind::other: break;
    }
    // Any other port, such as a Loopwatch Ethernet one, fails with not_available.
    return support::Fault::not_available;
}

support::Outcome<> PortManager::open_programmer_at(Link& link, std::string_view address) {
    link.set_port_manager(*this);
    return opened_with(link, link.carrier().open_ethernet(address, transport::k_programmer_udp_port, false),
                       Medium::ethernet);
}

support::Outcome<> PortManager::open_programmer_on_com_port(Link& link, int com_port) {
    link.set_port_manager(*this);
    return opened_with(link, link.carrier().open_serial(com_port), Medium::serial);
}

support::Outcome<> PortManager::open_programmer_on_usb(Link& link, std::string_view serial_text) {
    link.set_port_manager(*this);
    return opened_with(link, link.carrier().open_usb_named(serial_text), Medium::kestrel_usb);
}

std::string PortManager::usb_programmer_with_address(std::string_view address) {
    return transports_.usb.transport().find_usb_name_by_ip(address);
}

void PortManager::close_usb_devices(bool left_closed) {
    transports_.usb.transport().close_usb();
    // The USB driver is stopped first, then the flag that keeps enumerations from restarting it is
    // set.
    hardware_.usb.set_left_closed(left_closed);
}

void sleep_for_real(std::uint32_t milliseconds) { platform::sleep_milliseconds(milliseconds); }

namespace {

// A programmer on the network comes back at its address: no port needs opening.
bool reopen_over_ethernet(Link& link, std::uint32_t limit_ms, Sleep sleep) {
    // The start time is taken before the first sleep, so with the real sleep the wait counts
    // toward the limit.
    const std::uint64_t start = support::microsecond_clock();
    sleep(k_ethernet_retry_ms);
    for (;;) {
        if (link.carrier().query_presence(k_ethernet_retry_ms)) {
            link.set_HS_ERROR(k_link_good);
            return true;
        }
        // The clock counts microseconds, so a 5000 ms limit ends the loop after 5,000,000 µs; this
        // check follows a failed query, so at least one query is made even with a zero limit.
        if (support::microsecond_clock() - start > std::uint64_t{limit_ms} * 1000) break;
    }
    link.set_HS_ERROR(k_link_failed);
    return false;
}

}  // namespace

bool PortManager::reopen_after_reset(Link& link, std::uint32_t limit_ms, Sleep sleep) {
    PortTable& s = table_;
    const Medium medium = link.medium();
    if (medium == Medium::wayfinder_usb || medium == Medium::kestrel_usb) {
        // One attempt per started second plus one: a 2500 ms limit gives 3 attempts, each after a
        // 1000 ms pause.
        const std::uint32_t attempts = limit_ms / 1000 + 1;
        for (std::uint32_t i = 0; i < attempts; ++i) {
            sleep(k_usb_retry_pause_ms);
            // The current USB device is reopened in place, without closing the port.
            const bool back = medium == Medium::wayfinder_usb ? wayfinder_probes().reopen_current()
                                                              : kestrel_usb_devices().reopen_current();
            if (back) {
                reopened(link, true);
                return true;
            }
        }
        link.set_HS_ERROR(k_link_failed);
        return false;
    }
    if (medium == Medium::ethernet) return reopen_over_ethernet(link, limit_ms, sleep);
    const int port = s.current_port;
    // close_port marks the link closed, so LOAD_PORT_DRIVER below does not take its already-open
    // shortcut and really opens the port again.
    close_port(link);
    sleep(limit_ms);
    for (int attempt = 0; attempt < k_reopen_attempts; ++attempt) {
        if (LOAD_PORT_DRIVER(link, port)) {
            reopened(link, true);
            return true;
        }
    }
    // A device that never came back must not look reachable to the next command.
    link.set_HS_ERROR(k_link_failed);
    return false;
}

std::int32_t PortManager::base_address(int which) const {
    // Indices outside 0..2 read as 0.
    if (which < 0 || which > 2) return 0;
    return table_.bases[static_cast<std::size_t>(which)];
}

void PortManager::use_network_card(const std::string& local_address) {
    transport::ethernet::EthernetTransport& ethernet = transports_.ethernet;
    // When binding to the given address fails, the binding falls back to the empty address.
    if (!ethernet.bind_local_interface(local_address)) ethernet.bind_local_interface("");
}

bool PortManager::find_programmer_by_name(std::string_view name, std::string& address, std::size_t capacity) {
    return transports_.ethernet.find_kestrel_by_name(name, address, capacity);
}

std::vector<DiscoveredAddress> PortManager::discovered_addresses() const {
    std::vector<DiscoveredAddress> addresses;
    const transport::ethernet::EthernetTransport& ethernet = transports_.ethernet;
    const int count = ethernet.discovery_count();
    // Discovery records are numbered from 1 to the count.
    for (int i = 1; i <= count; ++i) {
        const transport::DeviceInformation& record = ethernet.discovery_record(i);
        addresses.push_back({record.mac_address, record.ip_address});
    }
    return addresses;
}

std::string PortManager::current_wayfinder_info(int info_type) {
    const int device = table_.current_wayfinder_device;
    // Device 0 means no probe is open, which gives an empty text.
    return device == 0 ? std::string() : wayfinder_usb_info(device, info_type);
}

bool reopen_after_reset(Link& link, std::uint32_t limit_ms, Sleep sleep) {
    // A link opened through a port manager is reopened by that manager.
    if (link.has_port_manager()) return link.port_manager().reopen_after_reset(link, limit_ms, sleep);
    // The devices the port manager finds again are its own: a link it never
    // opened can only be an Ethernet one, which comes back by its address.
    if (link.medium() == Medium::ethernet) return reopen_over_ethernet(link, limit_ms, sleep);
    // Any other medium on a link without a port manager cannot be found again.
    link.set_HS_ERROR(k_link_failed);
    return false;
}

}  // namespace kestrel::link::ports
