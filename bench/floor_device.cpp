// SPDX-License-Identifier: MIT
#include "floor_device.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "raw_replay.h"
#include "wire.h"

namespace kestrel::bench {

namespace {

// How often the serving thread looks whether it should stop.
constexpr int k_stop_check_ms = 100;

}  // namespace

// Binds before starting the thread, because serve() reads fd_ from its first loop.
FloorDevice::FloorDevice(const std::string& ip, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw BenchError(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // A malformed address or a failed bind closes the socket here, since the destructor does not
    // run when a constructor throws.
    if (::inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw BenchError("the floor device cannot listen on " + ip);
    }
    thread_ = std::thread([this] { serve(); });
}

FloorDevice::~FloorDevice() {
    // serve() sees the flag within one k_stop_check_ms poll, so the join waits about 100 ms at
    // most; fd_ closes only after the join.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
}

void FloorDevice::set_replies(std::vector<std::vector<std::uint8_t>> replies) {
    const std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    // Restarts the sequence, so the next request gets the first reply of the new list.
    next_ = 0;
}

void FloorDevice::serve() {
    while (!stopping_) {
        pollfd entry{fd_, POLLIN, 0};
        // A timeout or poll error loops back so the stop flag is checked again.
        if (::poll(&entry, 1, k_stop_check_ms) <= 0) continue;
        sockaddr_in host{};
        socklen_t host_length = sizeof host;
        const ssize_t count = ::recvfrom(fd_, received_.data(), received_.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&host), &host_length);
        // Datagrams under 5 bytes are skipped without parsing.
        if (count < 5) continue;
        const auto header = sim::wire::parse_header(std::span(received_.data(), static_cast<std::size_t>(count)));
        // Only data and resent-data requests are answered; ACKs, NAKs and unparsable headers are
        // ignored.
        if (header && (header->type == sim::wire::k_type_data || header->type == sim::wire::k_type_data_resent))
            answer(host, header->block);
    }
}

// The same two datagrams a programmer sends, each built in one buffer.
void FloorDevice::answer(const sockaddr_in& host, std::uint16_t block) {
    const auto send = [&] {
        ::sendto(fd_, datagram_.data(), datagram_.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&host),
                 sizeof host);
    };
    datagram_.clear();
    sim::wire::put16(datagram_, sim::wire::k_type_ack);
    sim::wire::put16(datagram_, block);
    send();
    datagram_.clear();
    sim::wire::put16(datagram_, sim::wire::k_type_data);
    sim::wire::put16(datagram_, block);
    // The reply is type, block and a zero 16-bit field, then the payload; with no replies set,
    // only those 6 bytes go out.
    sim::wire::put16(datagram_, 0);
    {
        const std::lock_guard lock(mutex_);
        if (!replies_.empty()) {
            // The index clamps to the last reply: with 3 replies, the fourth and later requests
            // get replies_[2].
            const auto& reply = replies_[std::min(next_, replies_.size() - 1)];
            datagram_.insert(datagram_.end(), reply.begin(), reply.end());
            ++next_;
        }
    }
    // The lock is already released, since datagram_ is used only on the serving thread.
    send();
}

}  // namespace kestrel::bench
