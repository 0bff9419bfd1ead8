// SPDX-License-Identifier: MIT
#pragma once

// A datagram relay that stands where a programmer would be and passes the
// traffic on to the real one, the way a poor network would: now and then a
// datagram goes twice, now and then one is held back and goes after the
// next. The host sees every answer come from the address and port it sent
// to, as from the programmer itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace kestrel::soak {

struct RelaySettings {
    std::string front_ip;  // where the host sends (port `port`)
    std::string back_ip;   // where the programmer answers (same port)
    std::uint16_t port = 8738;
    int duplicate_percent = 3;
    int hold_percent = 3;
    // A held datagram goes at the latest after this long, so that it is
    // reordered against close neighbours rather than turned into a copy
    // from the distant past that no real network would deliver.
    std::chrono::milliseconds longest_hold{40};
    std::uint32_t seed = 1;
};

struct RelayCounts {
    std::uint64_t forwarded = 0;   // datagrams passed on, copies included
    std::uint64_t duplicated = 0;  // extra copies sent
    std::uint64_t held_back = 0;   // datagrams sent after a later one, or late
};

class UdpRelay {
public:
    // Throws std::runtime_error when a socket cannot be bound.
    explicit UdpRelay(const RelaySettings& settings);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    RelayCounts counts() const;
    // How many command blocks the host has sent so far: a block sent again
    // (same number, same bytes) counts once.
    std::uint64_t requests_seen() const { return requests_.load(); }

private:
    struct Lane;
    void run();

    RelaySettings settings_;
    int front_ = -1;  // the host's side
    int back_ = -1;   // the programmer's side
    int wake_ = -1;
    std::atomic<std::uint64_t> forwarded_{0}, duplicated_{0}, held_back_{0}, requests_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kestrel::soak
