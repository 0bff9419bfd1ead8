// SPDX-License-Identifier: MIT
#include "link/device_connection.h"

namespace kestrel::link {

namespace {

// The dispatcher's failure codes, repeated here because the link layer may
// not reach up into the device layer that defines them.
constexpr int k_no_answer = 11;
constexpr int k_serial_not_opened = 16;
constexpr int k_usb_not_opened = 17;

// Installed until the device layer provides the dispatcher: every request
// fails, so the link drops to failed instead of waiting for nobody.
class NoDeviceConnection final : public DeviceConnection {
public:
    bool exchange(std::span<const std::uint8_t>, std::uint8_t, std::uint32_t) override { return false; }
    bool over_ethernet() const override { return false; }
    int open_ethernet(std::string_view) override { return k_no_answer; }
    int open_usb(int, int) override { return k_usb_not_opened; }
    int open_serial(int) override { return k_serial_not_opened; }
    void close() override {}
    bool query_presence(std::string_view, std::uint32_t) override { return false; }
};

// Leaked on purpose: the unload path may still reach it after static destructors ran.
DeviceConnection& stand_in() {
    static auto* instance = new NoDeviceConnection;
    return *instance;
}

DeviceConnection* g_connection = nullptr;

}  // namespace

DeviceConnection& device_connection() { return g_connection ? *g_connection : stand_in(); }

void install_device_connection(DeviceConnection* connection) { g_connection = connection; }

}  // namespace kestrel::link
