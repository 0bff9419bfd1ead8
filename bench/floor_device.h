// SPDX-License-Identifier: MIT
#pragma once

// The least a programmer can do on the wire: acknowledge each request and
// answer it with a reply given in advance, without looking at what was asked.
// A bare client talking to it costs the floor of a conversation, two
// endpoints waking each other through the loopback per datagram, against
// which both the simulator's cost and the SDK's are judged.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::bench {

class FloorDevice {
public:
    // Listens on `ip` and `port`; answers on a thread of its own, started
    // on the processor of the calling thread. Not the programmer port: the
    // simulator listens on every address there for discovery.
    FloorDevice(const std::string& ip, std::uint16_t port);
    ~FloorDevice();
    FloorDevice(const FloorDevice&) = delete;
    FloorDevice& operator=(const FloorDevice&) = delete;

    // The replies to the next requests, in order (the last one repeats).
    void set_replies(std::vector<std::vector<std::uint8_t>> replies);

private:
    void serve();
    void answer(const sockaddr_in& host, std::uint16_t block);

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> replies_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> datagram_;
    std::array<std::uint8_t, 65536> received_{};
    std::thread thread_;
};

}  // namespace kestrel::bench
