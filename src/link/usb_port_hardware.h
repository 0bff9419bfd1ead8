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
#include "transport/usb_transport.h"

namespace kestrel::link {

// Kestrel-class devices as the library's USB transport finds them.
class UsbPortHardware final : public KestrelUsbDevices {
public:
    explicit UsbPortHardware(transport::usb::UsbHost& usb) : usb_(usb) {}

    void enumerate() override;
    int count(UsbFamily family) override;
    std::string serial_text(UsbFamily family, int number) override;
    std::uint16_t open_revision_code() override { return usb_.transport().current_firmware(); }
    bool reopen_current() override;
    void after_reopen() override { usb_.transport().post_reopen_step(); }

    // While set, enumerations leave the USB devices closed and list none.
    void set_left_closed(bool left_closed) { left_closed_ = left_closed; }
    bool left_closed() const { return left_closed_; }
    transport::usb::UsbTransport& transport() { return usb_.transport(); }

private:
    transport::usb::UsbHost& usb_;
    bool left_closed_ = false;
};

// Wayfinder probes that the USB transport found (the WinDriver class):
// numbered 1..count in the order of its enumeration.
class WinDriverProbePart {
public:
    explicit WinDriverProbePart(UsbPortHardware& usb) : usb_(usb) {}

    int count() const;
    std::string serial_text(int number) const;
    // The probe's identity text: comma-separated fields.
    std::string descriptor(int number) const;
    bool open(std::string_view serial_text);
    std::uint16_t revision_code() const { return usb_.transport().current_firmware(); }
    bool reopen();
    void after_reopen() { usb_.transport().post_reopen_step(); }
    // The payload goes out as one frame; the whole reply comes back as one.
    bool write(std::span<const std::uint8_t> payload);
    std::optional<std::size_t> read_reply(std::span<std::uint8_t> into, std::uint32_t time_out_ms);
    bool error() const { return usb_.transport().last_status() != 0; }

private:
    const transport::usb::KindEntry* entry(int number) const;

    UsbPortHardware& usb_;
    std::string name_;
};

}  // namespace kestrel::link
