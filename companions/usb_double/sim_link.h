// SPDX-License-Identifier: MIT
#pragma once

// The double's end of the connection to the simulator's USB face: one
// sequenced-packet socket, whole messages in and out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "usb_double_protocol.h"

namespace kestrel::usb_double {

struct Message {
    std::uint32_t type = 0;
    std::uint32_t device = 0;
    std::vector<std::uint8_t> body;
};

class SimLink {
public:
    // Null when the path is empty or nobody listens there.
    static std::shared_ptr<SimLink> connect(const std::string& path);
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Any thread; false when the connection is gone.
    bool send(std::uint32_t type, std::uint32_t device, std::span<const std::uint8_t> body = {});
    // The reader thread only. Blocks; false at the end of the connection.
    // A message too short for its header or its stated length is skipped.
    bool receive(Message& message);
    // Ends a blocked receive() from another thread.
    void shut_down();

private:
    explicit SimLink(int fd) : fd_(fd) {}

    int fd_ = -1;
    std::mutex send_mutex_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(KX_USB_MAX_MESSAGE);
};

}  // namespace kestrel::usb_double
