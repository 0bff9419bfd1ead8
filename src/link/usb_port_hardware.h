// SPDX-License-Identifier: MIT
#pragma once

// The port manager's view of the USB transport: Kestrel-class devices by
// kind, and whether enumeration may start the driver at all.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/port_hardware.h"

namespace kestrel::link {

// Kestrel-class devices as the process's USB transport finds them.
KestrelUsbDevices& usb_transport_devices();

// While set, enumerations leave the USB devices closed and list none.
void set_usb_left_closed(bool left_closed);

// Wayfinder probes that the USB transport found (the WinDriver class):
// numbered 1..count in the order of its enumeration.
class WinDriverProbePart {
public:
    int count() const;
    std::string serial_text(int number) const;
    // The probe's identity text: comma-separated fields.
    std::string descriptor(int number) const;
    bool open(std::string_view serial_text);
    std::uint16_t revision_code() const;
    bool reopen();
    void after_reopen();
    // The payload goes out as one frame; the whole reply comes back as one.
    bool write(std::span<const std::uint8_t> payload);
    std::optional<std::size_t> read_reply(std::span<std::uint8_t> into, std::uint32_t time_out_ms);
    bool error() const;

private:
    std::string name_;
};

}  // namespace kestrel::link
