// SPDX-License-Identifier: MIT
#pragma once

// Every place where interface hardware can be attached has a fixed port
// number 1..229; the number alone fixes the kind of hardware and its carrier.

namespace kestrel::link::ports {

inline constexpr int k_first_port = 1;
inline constexpr int k_last_port = 229;

inline constexpr int k_last_parallel_port = 9;            // 1..9 LPT
inline constexpr int k_last_pci_parallel_port = 19;       // 10..19 PCI cards
inline constexpr int k_last_wayfinder_usb_port = 39;      // 21..39 Wayfinder probes (20 + device number)
inline constexpr int k_first_kestrel_ethernet_port = 41;  // 41..99 Kestrel programmers on the network
inline constexpr int k_last_kestrel_ethernet_port = 99;
inline constexpr int k_first_kestrel_usb_port = 101;      // 101..119 Kestrel programmers on USB (100 + device number)
inline constexpr int k_last_kestrel_usb_port = 119;
inline constexpr int k_first_loopwatch_ethernet_port = 121;  // 121..159 Loopwatch programmers on the network
inline constexpr int k_last_loopwatch_ethernet_port = 159;
inline constexpr int k_first_serial_port = 191;           // 191..229 COM1..COM39 (190 + COM number)

enum class PortKind { ethernet, usb, serial, other };

// What the connect path can open on a port: Kestrel programmers only.
inline PortKind kind_of_port(int port) {
    if (port >= k_first_kestrel_ethernet_port && port <= k_last_kestrel_ethernet_port) return PortKind::ethernet;
    if (port >= k_first_kestrel_usb_port && port <= k_last_kestrel_usb_port) return PortKind::usb;
    if (port >= k_first_serial_port && port <= k_last_port) return PortKind::serial;
    return PortKind::other;
}

inline bool is_ethernet_port(int port) {
    return (port >= k_first_kestrel_ethernet_port && port <= k_last_kestrel_ethernet_port) ||
           (port >= k_first_loopwatch_ethernet_port && port <= k_last_loopwatch_ethernet_port);
}

inline int com_port_number(int port) { return port - (k_first_serial_port - 1); }

}  // namespace kestrel::link::ports
