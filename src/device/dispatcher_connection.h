// SPDX-License-Identifier: MIT
#pragma once

#include "link/device_connection.h"

namespace kestrel::device {

// The link layer's way to the command dispatcher (the dispatcher sits above
// the link layer, so the link only sees this through link::DeviceConnection).
class DispatcherConnection final : public link::DeviceConnection {
public:
    bool exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms) override;
    bool over_ethernet() const override;
    int open_ethernet(std::string_view address) override;
    int open_usb(int index, int family) override;
    int open_serial(int com_port) override;
    void close() override;
    bool query_presence(std::string_view address, std::uint32_t time_out_ms) override;
};

// Installs the process's one DispatcherConnection as the link layer's device connection.
void install_dispatcher_connection();

}  // namespace kestrel::device
