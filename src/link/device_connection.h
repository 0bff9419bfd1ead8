// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel::link {

// How the link layer reaches a Kestrel-class device: the command dispatcher of
// the device layer opens the connection and carries each request. The link
// layer sits below it, so it sees the dispatcher only through this interface,
// which the device layer installs when the library loads (tests install fakes).
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;

    // Exchange one request on `channel`; true when a reply is in the response
    // buffer (transport/response_buffer.h). The time-out covers this call only.
    virtual bool exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                          std::uint32_t time_out_ms) = 0;

    // True while the open connection runs over Ethernet (sends then use longer waits).
    virtual bool over_ethernet() const = 0;

    // Opens as the dispatcher does; 0 on success, its failure codes otherwise.
    virtual int open_ethernet(std::string_view address) = 0;
    virtual int open_usb(int index, int family) = 0;
    virtual int open_serial(int com_port) = 0;
    virtual void close() = 0;

    // Presence query of a restarting Ethernet programmer; true when it answered.
    virtual bool query_presence(std::string_view address, std::uint32_t time_out_ms) = 0;
};

// The installed connection; never null (a stand-in that fails everything is
// installed until the device layer provides the real one).
DeviceConnection& device_connection();
void install_device_connection(DeviceConnection* connection);

}  // namespace kestrel::link
