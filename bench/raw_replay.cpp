// SPDX-License-Identifier: MIT
#include "raw_replay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire.h"

namespace kestrel::bench {

namespace {

// Far longer than any answer on loopback takes; reaching it means the
// programmer dropped the request, not that the machine was slow.
constexpr int k_answer_time_out_ms = 2000;

std::string describe(std::size_t index, const sim::RequestRecord& request) {
    return "request " + std::to_string(index + 1) + " (channel " + std::to_string(request.channel) + ", code " +
           (request.bytes.empty() ? std::string("none") : std::to_string(request.bytes[0])) + ")";
}

}  // namespace

RawReplay::RawReplay(const std::string& programmer_ip) {
    // The same socket the SDK opens: blocking, any local address, an
    // ephemeral port; waits go through poll() as the SDK's do.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw BenchError(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd_);
        throw BenchError(std::string("cannot bind the UDP socket: ") + std::strerror(errno));
    }
    try {
        retarget(programmer_ip);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

void RawReplay::retarget(const std::string& programmer_ip, std::uint16_t port) {
    programmer_.sin_family = AF_INET;
    programmer_.sin_port = htons(port);
    if (::inet_pton(AF_INET, programmer_ip.c_str(), &programmer_.sin_addr) != 1)
        throw BenchError("not an IPv4 address: " + programmer_ip);
}

RawReplay::~RawReplay() { ::close(fd_); }

void RawReplay::replay(const std::vector<sim::RequestRecord>& requests, Replies* replies) {
    if (replies) replies->clear();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        send(requests[i]);
        await_ack_and_reply(i, requests[i], replies);
        advance_block();
    }
}

void RawReplay::send(const sim::RequestRecord& request) {
    // One buffer for every request: assembling a datagram is part of any
    // client's work, allocating one each time is not.
    datagram_.clear();
    sim::wire::put16(datagram_, sim::wire::k_type_data);
    sim::wire::put16(datagram_, block_);
    datagram_.push_back(request.channel);
    datagram_.insert(datagram_.end(), request.bytes.begin(), request.bytes.end());
    const ssize_t sent = ::sendto(fd_, datagram_.data(), datagram_.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&programmer_), sizeof programmer_);
    if (sent != static_cast<ssize_t>(datagram_.size()))
        throw BenchError(std::string("cannot send a datagram: ") + std::strerror(errno));
}

// Either may come first: the reply only follows the ACK on the simulator's
// side, and the SDK accepts them in either order too. Datagrams from anyone
// else or for another block are passed over, as the SDK passes them over.
void RawReplay::await_ack_and_reply(std::size_t index, const sim::RequestRecord& request, Replies* replies) {
    bool acked = false, replied = false;
    while (!acked || !replied) {
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, k_answer_time_out_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0)
            throw BenchError("no " + std::string(acked ? "reply" : "ACK") + " to " + describe(index, request));
        sockaddr_in sender{};
        socklen_t sender_length = sizeof sender;
        const ssize_t count = ::recvfrom(fd_, received_.data(), received_.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (count < 4 || sender.sin_addr.s_addr != programmer_.sin_addr.s_addr) continue;
        const auto header = sim::wire::parse_header(std::span(received_.data(), static_cast<std::size_t>(count)));
        if (!header || header->block != block_) continue;
        if (header->type == sim::wire::k_type_nak) throw BenchError("NAK for " + describe(index, request));
        if (header->type == sim::wire::k_type_ack) acked = true;
        if (header->type == sim::wire::k_type_data && !replied) {
            replied = true;
            if (replies && count >= 6) replies->emplace_back(received_.begin() + 6, received_.begin() + count);
        }
    }
}

void RawReplay::advance_block() {
    // Block 0 is never used, as the SDK never uses it.
    block_ = static_cast<std::uint16_t>((block_ + 1u) % 65535u);
    if (block_ == 0) block_ = 1;
}

}  // namespace kestrel::bench
