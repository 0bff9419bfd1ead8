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

}  // namespace kestrel::link
