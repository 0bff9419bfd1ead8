// SPDX-License-Identifier: MIT
#include "link/usb_port_hardware.h"

namespace kestrel::link {

namespace {

namespace usb = transport::usb;

// Any family not listed falls through to the OpenSDA kind.
usb::DeviceKind kind_of(UsbFamily family) {
    switch (family) {
        case UsbFamily::kestrel: return usb::DeviceKind::kestrel;
        case UsbFamily::loopwatch: return usb::DeviceKind::loopwatch;
        case UsbFamily::opensda: break;
    }
    return usb::DeviceKind::opensda;
}

}  // namespace

// While left closed, the driver is not loaded and nothing is enumerated; count and serial_text
// then report no devices, whatever the transport's tables still hold.
void UsbPortHardware::enumerate() {
    usb::UsbTransport& transport = usb_.transport();
    if (left_closed_) return;
    usb_.load_driver();
    transport.enumerate_usb_devices();
}

int UsbPortHardware::count(UsbFamily family) {
    if (left_closed_) return 0;
    return static_cast<int>(usb_.transport().kind_table(kind_of(family)).size());
}

std::string UsbPortHardware::serial_text(UsbFamily family, int number) {
    const auto& table = usb_.transport().kind_table(kind_of(family));
    // Numbers start at 1; an out-of-range number or the left-closed state gives an empty string.
    if (left_closed_ || number < 1 || static_cast<std::size_t>(number) > table.size()) return {};
    return table[static_cast<std::size_t>(number - 1)].name;
}

// An empty current name fails without any open attempt; the device is selected only after it
// opens.
bool UsbPortHardware::reopen_current() {
    usb::UsbTransport& transport = usb_.transport();
    const std::string name = transport.current_name();
    return !name.empty() && transport.open_usb_device(true, name) && transport.select_device(name);
}

// Returns null while left closed or when the number is outside 1..count, which makes serial_text
// and descriptor return empty strings.
const usb::KindEntry* WinDriverProbePart::entry(int number) const {
    const auto& table = usb_.transport().kind_table(usb::DeviceKind::wayfinder);
    if (usb_.left_closed() || number < 1 || static_cast<std::size_t>(number) > table.size()) return nullptr;
    return &table[static_cast<std::size_t>(number - 1)];
}

int WinDriverProbePart::count() const {
    if (usb_.left_closed()) return 0;
    return static_cast<int>(usb_.transport().kind_table(usb::DeviceKind::wayfinder).size());
}

std::string WinDriverProbePart::serial_text(int number) const {
    const usb::KindEntry* found = entry(number);
    return found ? found->name : std::string();
}

std::string WinDriverProbePart::descriptor(int number) const {
    const usb::KindEntry* found = entry(number);
    return found ? found->identity : std::string();
}

// name_ is stored only after a successful open, so reopen retries the last serial that worked.
bool WinDriverProbePart::open(std::string_view serial_text) {
    usb::UsbTransport& transport = usb_.transport();
    if (serial_text.empty() || !transport.open_usb_device(true, serial_text)) return false;
    name_ = std::string(serial_text);
    return transport.select_device(name_);
}

bool WinDriverProbePart::reopen() { return !name_.empty() && open(std::string(name_)); }

// Selects this probe before each write, so the payload goes to it and not to whatever device the
// transport selected last.
bool WinDriverProbePart::write(std::span<const std::uint8_t> payload) {
    usb::UsbTransport& transport = usb_.transport();
    return transport.select_device(name_) && transport.usb_write(payload);
}

// The length is what the transport reports into the span; a failed read gives nullopt rather than
// zero.
std::optional<std::size_t> WinDriverProbePart::read_reply(std::span<std::uint8_t> into, std::uint32_t time_out_ms) {
    std::size_t length = 0;
    if (!usb_.transport().usb_read(into, length, time_out_ms)) return std::nullopt;
    return length;
}

}  // namespace kestrel::link
