// SPDX-License-Identifier: MIT
#pragma once

// The least a host can do to hold a conversation with a programmer over UDP:
// one socket, one datagram per request, then wait for the programmer's ACK
// and its reply before the next. It sends requests that the simulator
// recorded while the SDK held the same conversation, so that the time it
// takes is the floor against which the SDK's time is judged.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator.h"

namespace kestrel::bench {

// A failed run: the message says what and where; the figures are void.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RawReplay {
public:
    // Opens and binds the socket now, so that no run pays for it.
    explicit RawReplay(const std::string& programmer_ip);
    // Talks to another programmer from now on (the same socket).
    void retarget(const std::string& programmer_ip, std::uint16_t port = sim::k_kestrel_udp_port);
    ~RawReplay();
    RawReplay(const RawReplay&) = delete;
    RawReplay& operator=(const RawReplay&) = delete;

    // Sends every request once, in order, each after the previous one's ACK
    // and reply have arrived. Throws BenchError when the programmer refuses a
    // request or leaves it unanswered. With `replies`, the payload of every
    // reply is kept there, in order (to give a floor device the same answers).
    using Replies = std::vector<std::vector<std::uint8_t>>;
    void replay(const std::vector<sim::RequestRecord>& requests, Replies* replies = nullptr);

private:
    void send(const sim::RequestRecord& request);
    void await_ack_and_reply(std::size_t index, const sim::RequestRecord& request, Replies* replies);
    void advance_block();

    int fd_ = -1;
    sockaddr_in programmer_{};
    // Its own block numbers: the simulator answers a repeated block number
    // from its cache, so they must only differ from one request to the next.
    std::uint16_t block_ = 1;
    std::vector<std::uint8_t> datagram_;
    std::array<std::uint8_t, 65536> received_{};
};

}  // namespace kestrel::bench
