// SPDX-License-Identifier: MIT
#include "link/usb_port_hardware.h"

#include "transport/usb_transport.h"

namespace kestrel::link {

namespace {

namespace usb = transport::usb;

usb::DeviceKind kind_of(UsbFamily family) {
    switch (family) {
        case UsbFamily::kestrel: return usb::DeviceKind::kestrel;
        case UsbFamily::loopwatch: return usb::DeviceKind::loopwatch;
        case UsbFamily::opensda: break;
    }
    return usb::DeviceKind::opensda;
}

bool g_left_closed = false;

class TransportUsbDevices final : public KestrelUsbDevices {
public:
    void enumerate() override {
        usb::UsbTransport& transport = usb::process_usb_transport();
        if (g_left_closed) return;
        usb::load_usb_driver();
        transport.enumerate_usb_devices();
    }

    int count(UsbFamily family) override {
        if (g_left_closed) return 0;
        return static_cast<int>(usb::process_usb_transport().kind_table(kind_of(family)).size());
    }

    std::string serial_text(UsbFamily family, int number) override {
        const auto& table = usb::process_usb_transport().kind_table(kind_of(family));
        if (g_left_closed || number < 1 || static_cast<std::size_t>(number) > table.size()) return {};
        return table[static_cast<std::size_t>(number - 1)].name;
    }

    std::uint16_t open_revision_code() override { return usb::process_usb_transport().current_firmware(); }

    bool reopen_current() override {
        usb::UsbTransport& transport = usb::process_usb_transport();
        const std::string name = transport.current_name();
        return !name.empty() && transport.open_usb_device(true, name) && transport.select_device(name);
    }

    void after_reopen() override { usb::process_usb_transport().post_reopen_step(); }
};

}  // namespace

KestrelUsbDevices& usb_transport_devices() {
    static TransportUsbDevices devices;
    return devices;
}

void set_usb_left_closed(bool left_closed) { g_left_closed = left_closed; }

namespace {

const usb::KindEntry* wayfinder_entry(int number) {
    const auto& table = usb::process_usb_transport().kind_table(usb::DeviceKind::wayfinder);
    if (g_left_closed || number < 1 || static_cast<std::size_t>(number) > table.size()) return nullptr;
    return &table[static_cast<std::size_t>(number - 1)];
}

}  // namespace

int WinDriverProbePart::count() const {
    if (g_left_closed) return 0;
    return static_cast<int>(usb::process_usb_transport().kind_table(usb::DeviceKind::wayfinder).size());
}

std::string WinDriverProbePart::serial_text(int number) const {
    const usb::KindEntry* entry = wayfinder_entry(number);
    return entry ? entry->name : std::string();
}

std::string WinDriverProbePart::descriptor(int number) const {
    const usb::KindEntry* entry = wayfinder_entry(number);
    return entry ? entry->identity : std::string();
}

bool WinDriverProbePart::open(std::string_view serial_text) {
    usb::UsbTransport& transport = usb::process_usb_transport();
    if (serial_text.empty() || !transport.open_usb_device(true, serial_text)) return false;
    name_ = std::string(serial_text);
    return transport.select_device(name_);
}

std::uint16_t WinDriverProbePart::revision_code() const { return usb::process_usb_transport().current_firmware(); }

bool WinDriverProbePart::reopen() { return !name_.empty() && open(std::string(name_)); }

void WinDriverProbePart::after_reopen() { usb::process_usb_transport().post_reopen_step(); }

bool WinDriverProbePart::write(std::span<const std::uint8_t> payload) {
    usb::UsbTransport& transport = usb::process_usb_transport();
    return transport.select_device(name_) && transport.usb_write(payload);
}

std::optional<std::size_t> WinDriverProbePart::read_reply(std::span<std::uint8_t> into, std::uint32_t time_out_ms) {
    std::size_t length = 0;
    if (!usb::process_usb_transport().usb_read(into, length, time_out_ms)) return std::nullopt;
    return length;
}

bool WinDriverProbePart::error() const { return usb::process_usb_transport().last_status() != 0; }

}  // namespace kestrel::link
