// SPDX-License-Identifier: MIT
#pragma once

// The port manager finds which ports are present, keeps one record per port
// with the texts by which a caller may name it, resolves such a name to a
// number, and opens and closes the current port (which sets the link kind and
// port class that the link protocol dispatches on). It also holds the
// hardware behind the ports, the class-following probe port of the open probe
// and what identification found out about the interface identified last.
//
// The library object owns the one port manager, made with the library's
// transports; it is used under the API lock only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/default_port_hardware.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/medium.h"
#include "link/port_hardware.h"
#include "link/port_numbers.h"
#include "link/wayfinder_port_io.h"
#include "transport/transports.h"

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

// Four dot-separated parts, each a decimal number below 256.
bool is_ipv4_text(std::string_view text);

// The MAC and IP address texts of a programmer that answered the last discovery.
struct DiscoveredAddress {
    std::string mac_address;
    std::string ip_address;
};

// Waits between attempts of reopen_after_reset (tests pass one that does not wait).
using Sleep = void (*)(std::uint32_t milliseconds);
void sleep_for_real(std::uint32_t milliseconds);

namespace detail {

// The port table and the open probe's bookkeeping.
struct PortTable {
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

    bool network_discovery = true;
    bool usb_match_filter = false;
};

}  // namespace detail

class PortManager {
public:
    explicit PortManager(transport::Transports& transports);
    PortManager(const PortManager&) = delete;
    PortManager& operator=(const PortManager&) = delete;

    transport::Transports& transports() { return transports_; }
    identification::Identification& identification() { return identification_; }
    const identification::Identification& identification() const { return identification_; }

    // ---- the hardware behind the ports; never null ----
    // nullptr puts the library's own back: the USB transport, the probe
    // library and the kernel's parallel ports (tests hand in fakes).
    KestrelUsbDevices& kestrel_usb_devices() { return *usb_; }
    void use_kestrel_usb_devices(KestrelUsbDevices* devices) { usb_ = devices ? devices : &hardware_.usb; }
    WayfinderProbes& wayfinder_probes() { return *probes_; }
    void use_wayfinder_probes(WayfinderProbes* probes) { probes_ = probes ? probes : &hardware_.probes; }
    ParallelPortDriver& parallel_port_driver() { return *parallel_; }
    void use_parallel_port_driver(ParallelPortDriver* driver) { parallel_ = driver ? driver : &hardware_.parallel; }

    // ---- the table ----
    // Builds the table unless it is built already.
    void ensure_port_table();
    bool table_built() const { return table_.table_built; }
    // The enumeration export and the autodetection queries clear it to force a rebuild.
    void set_table_built(bool built) { table_.table_built = built; }

    // Port 1..229; any other number reads as an absent record.
    const PortRecord& port_record(int port) const;
    bool port_present(int port) const { return port_record(port).base_address != 0; }

    const std::vector<EthernetEntry>& kestrel_ethernet_list() const { return table_.kestrel_ethernet; }
    const std::vector<EthernetEntry>& loopwatch_ethernet_list() const { return table_.loopwatch_ethernet; }
    int kestrel_usb_count() const { return table_.kestrel_usb; }
    int loopwatch_usb_count() const { return table_.loopwatch_usb; }
    int opensda_usb_count() const { return table_.opensda_usb; }
    int wayfinder_usb_count() const { return table_.ftdi_probes + table_.windriver_probes; }
    bool virtual_parallel_port(int port) const;

    // Offers the address as a Kestrel and as a Loopwatch Ethernet port (unless the
    // list already holds it); the records are refreshed when the table is built.
    void add_user_specified_address(std::string_view address);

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
    std::string ethernet_address_of_port(int port) const;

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
    void set_usb_driver_folder(const std::string& folder) { transports_.usb.set_driver_folder(folder); }

    // Waits for the link's device to come back after it restarted, within
    // `limit_ms`; leaves HS_ERROR good on success and failed otherwise.
    bool reopen_after_reset(Link& link, std::uint32_t limit_ms, Sleep sleep = sleep_for_real);

    int current_port_number() const { return table_.current_port; }
    int open_port_number() const { return table_.open_port; }
    std::int32_t base_address(int which) const;  // 0..2: base, base + 1, base + 2 of the open port

    // Of the open Wayfinder USB probe: 0 none/other, 1 "(LR)", 2 "QX", 3 "RQT", 4 "ZLNOV".
    std::uint8_t wayfinder_subtype() const { return table_.wayfinder_subtype; }
    bool wayfinder_mini() const { return table_.wayfinder_mini; }
    std::string current_port_name() const { return table_.current_port_name; }
    // The open probe's info text of that type (its descriptor for 99); empty when none is open.
    std::string current_wayfinder_info(int info_type);

    // ---- the transports behind the ports ----
    // Network traffic goes out through this local address from now on (empty: any).
    void use_network_card(const std::string& local_address);
    // True and the programmer's address (at most `capacity` characters) in
    // `address` when a programmer of that name is known or can be found.
    bool find_programmer_by_name(std::string_view name, std::string& address, std::size_t capacity);
    // The MAC and IP address texts of every programmer that answered the last discovery.
    std::vector<DiscoveredAddress> discovered_addresses() const;

    // ---- settings the host sets through special features ----
    // Ethernet discovery while the table is built (on at load).
    void set_network_discovery_enabled(bool enabled) { table_.network_discovery = enabled; }
    bool network_discovery_enabled() const { return table_.network_discovery; }
    // Discovered programmers join the Kestrel list only when their name equals
    // the serial text of a USB-attached Kestrel (off at load).
    void set_usb_match_filter(bool enabled) { table_.usb_match_filter = enabled; }
    bool usb_match_filter() const { return table_.usb_match_filter; }

private:
    // port_table.cpp
    void build_port_table();
    void scan_parallel_ports();
    void scan_usb();
    bool name_matches_usb_kestrel(std::string_view name);
    void collect_discovery();
    void add_registry_addresses();
    void fill_record(int port);
    // Marks the Ethernet ports present for the list entries, fills every record's
    // texts, class and subkind from the port number, and traces the table.
    void refresh_records();
    // port_manager.cpp
    // Lets go of the probe that is open, if any (enumeration does this before it
    // looks at the hardware again).
    void release_open_hardware();
    bool open_by_range(Link& link, int port);
    void reopened(Link& link, bool meridian_step);

    transport::Transports& transports_;
    DefaultPortHardware hardware_;
    KestrelUsbDevices* usb_ = &hardware_.usb;
    WayfinderProbes* probes_ = &hardware_.probes;
    ParallelPortDriver* parallel_ = &hardware_.parallel;
    ClassWayfinderPort wayfinder_port_{probes_};
    detail::PortTable table_;
    PortRecord absent_record_;
    identification::Identification identification_{*this};
};

// Finds the device of a link that restarted again, through the port manager
// that opened it; a link over Ethernet needs none.
bool reopen_after_reset(Link& link, std::uint32_t limit_ms, Sleep sleep = sleep_for_real);

}  // namespace kestrel::link::ports
