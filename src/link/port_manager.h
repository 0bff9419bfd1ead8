// SPDX-License-Identifier: MIT
#pragma once

// The port manager finds which ports are present, keeps one record per port
// with the texts by which a caller may name it, resolves such a name to a
// number, and opens and closes the current port (which sets the link kind and
// port class that the link protocol dispatches on).
//
// All state is process-wide and used under the API lock only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_protocol.h"
#include "link/medium.h"
#include "link/port_numbers.h"

namespace kestrel::link::ports {

// Record classes (what a port is, as find port matches it).
inline constexpr std::uint8_t k_class_parallel = 0;
inline constexpr std::uint8_t k_class_wayfinder_usb = 1;
inline constexpr std::uint8_t k_class_kestrel = 2;
inline constexpr std::uint8_t k_class_never_present = 4;

// Base address every present port other than a parallel one holds.
inline constexpr std::int32_t k_nonparallel_base = 256;

inline constexpr int k_max_kestrel_ethernet = 59;    // ports 41..99
inline constexpr int k_max_loopwatch_ethernet = 39;  // ports 121..159
inline constexpr int k_max_wayfinder_usb = 19;       // ports 21..39
inline constexpr int k_max_pci_cards = 6;

inline constexpr const char* k_user_specified_name = "User Specified";

struct PortRecord {
    std::int32_t base_address = 0;  // 0: absent
    std::string range_id;           // "USB3", "ETHERNET2", "ttyS1"
    std::uint8_t port_class = 0;
    std::uint8_t subkind = 0;
    std::string secondary_id;  // the IP address of an Ethernet port
    std::string unique_id;     // "LPT1", "COM3", device name or serial text
};

struct EthernetEntry {
    std::string ip_address;
    std::string device_name;
    std::int32_t model_code = 0;
};

// ---- the table ----

// Builds the table unless it is built already.
void ensure_port_table();
bool table_built();
// The enumeration export and the autodetection queries clear it to force a rebuild.
void set_table_built(bool built);

// Port 1..229; any other number reads as an absent record.
const PortRecord& port_record(int port);
bool port_present(int port);

const std::vector<EthernetEntry>& kestrel_ethernet_list();
const std::vector<EthernetEntry>& loopwatch_ethernet_list();
int kestrel_usb_count();
int loopwatch_usb_count();
int opensda_usb_count();
int wayfinder_usb_count();
bool virtual_parallel_port(int port);

// Offers the address as a Kestrel and as a Loopwatch Ethernet port (unless the
// list already holds it); the records are refreshed when the table is built.
void add_user_specified_address(std::string_view address);

// Four dot-separated parts, each a decimal number below 256.
bool is_ipv4_text(std::string_view text);

// The port that a caller's text names: among the present ports of class
// `wanted_class` (and, for Kestrel-class ports, `wanted_subkind`; every present
// port for k_class_never_present), the first whose unique ID, port range
// identifier or unique secondary ID equals the text without regard to case or
// surrounding blanks. With `add_if_ip` an IPv4 text is first added as a
// user-specified address.
std::optional<int> find_port(std::string_view identifier, std::uint8_t wanted_class, std::uint8_t wanted_subkind,
                             bool add_if_ip);

// ---- autodetected programmers: USB ones first, then Ethernet ones ----
int autodetected_count();
// Index 1..autodetected_count(); 0 outside.
int autodetected_port(int index);
// Type 1 unique secondary ID, 2 unique ID, 3 port range identifier; empty otherwise.
std::string autodetected_information(int index, int information_type);

// ---- the open port ----
// Opens `port` on `link`: its carrier, kind, subkind, port class and medium.
bool LOAD_PORT_DRIVER(Link& link, int port);
void close_port(Link& link);
bool open_wayfinder_usb_device(Link& link, int number);
// Info type of Wayfinder USB device 1..19 (see port_hardware.h); empty otherwise.
std::string wayfinder_usb_info(int number, int info_type);
// The IP text of an Ethernet port, else empty.
std::string ethernet_address_of_port(int port);

// ---- opening a programmer for a new connection (the connect paths) ----
// Unlike LOAD_PORT_DRIVER these leave the open-port bookkeeping alone, since
// any number of programmers stay connected at once, and set the link's medium.
// Port `port` of a Kestrel programmer (Ethernet, USB or serial by its number).
support::Outcome<> open_programmer_port(Link& link, int port);
// The programmer at an IP address (Ethernet).
support::Outcome<> open_programmer_at(Link& link, std::string_view address);
// The programmer on COM port `com_port`.
support::Outcome<> open_programmer_on_com_port(Link& link, int com_port);
// The USB programmer with this serial text.
support::Outcome<> open_programmer_on_usb(Link& link, std::string_view serial_text);
// The serial text of the USB programmer that reported this network address, or empty.
std::string usb_programmer_with_address(std::string_view address);
// Stops the USB driver and forgets every USB device; while `left_closed`,
// enumerations do not start it again.
void close_usb_devices(bool left_closed);
// Where the USB driver library is looked for first; empty: the SDK's own folder.
void set_usb_driver_folder(const std::string& folder);

// Waits for the link's device to come back after it restarted, within
// `limit_ms`; leaves HS_ERROR good on success and failed otherwise. `sleep`
// makes the pauses between attempts (tests pass one that does not wait).
using Sleep = void (*)(std::uint32_t milliseconds);
void sleep_for_real(std::uint32_t milliseconds);
bool reopen_after_reset(Link& link, std::uint32_t limit_ms, Sleep sleep = sleep_for_real);

int current_port_number();
int open_port_number();
std::int32_t base_address(int which);  // 0..2: base, base + 1, base + 2 of the open port

// Of the open Wayfinder USB probe: 0 none/other, 1 "(LR)", 2 "QX", 3 "RQT", 4 "ZLNOV".
std::uint8_t wayfinder_subtype();
bool wayfinder_mini();
std::string current_port_name();
// The open probe's info text of that type (its descriptor for 99); empty when none is open.
std::string current_wayfinder_info(int info_type);

// ---- the process-wide transports behind the ports ----
// Network traffic goes out through this local address from now on (empty: any).
void use_network_card(const std::string& local_address);
// True and the programmer's address (at most `capacity` characters) in
// `address` when a programmer of that name is known or can be found.
bool find_programmer_by_name(std::string_view name, std::string& address, std::size_t capacity);
// The MAC and IP address texts of every programmer that answered the last discovery.
struct DiscoveredAddress {
    std::string mac_address;
    std::string ip_address;
};
std::vector<DiscoveredAddress> discovered_addresses();

// ---- settings the host sets through special features ----
// Ethernet discovery while the table is built (on at load).
void set_network_discovery_enabled(bool enabled);
bool network_discovery_enabled();
// Discovered programmers join the Kestrel list only when their name equals
// the serial text of a USB-attached Kestrel (off at load).
void set_usb_match_filter(bool enabled);
bool usb_match_filter();

// Load-time state (tests only); the installed carriers are kept.
void reset_port_manager_for_testing();

}  // namespace kestrel::link::ports
