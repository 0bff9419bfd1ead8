// SPDX-License-Identifier: MIT
#pragma once

// The host end of the datagram face, as bare as the SDK's: one socket on an
// ephemeral port, explicit block numbers, bounded receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire.h"

namespace kestrel::sim::testing {

// Gives tests a bare host end for the datagram face. UdpPeer owns one broadcast-enabled socket
// bound to an ephemeral port and sends datagrams built by wire::command_datagram to port 8738 of a
// given address. It returns each arrival as a Datagram holding the sender's dotted address and the
// raw bytes, from which Datagram decodes header fields and payload on demand. Receives wait at
// most a timeout, and drain gathers datagrams until a quiet interval passes.
struct Datagram {
    std::string from;
    std::vector<std::uint8_t> bytes;
    // Type and block are big-endian, so bytes 00 03 FF FE read as type 3, block 0xFFFE; a datagram
    // too short for a field yields 0.
    std::uint16_t type() const { return bytes.size() >= 2 ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]) : 0; }
    std::uint16_t block() const {
        return bytes.size() >= 4 ? static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]) : 0;
    }
    std::string payload_text() const {
        // The payload starts after the six-byte header; six bytes or fewer give an empty result.
        return bytes.size() > 6 ? std::string(bytes.begin() + 6, bytes.end()) : std::string();
    }
    std::vector<std::uint8_t> payload() const {
        return bytes.size() > 6 ? std::vector<std::uint8_t>(bytes.begin() + 6, bytes.end())
                                : std::vector<std::uint8_t>();
    }
};

class UdpPeer {
public:
    UdpPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // A zeroed address binds all interfaces on port 0, so the kernel picks an ephemeral port.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void send_raw(const std::string& ip, std::span<const std::uint8_t> bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8738);
        ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    void send(const std::string& ip, std::uint16_t block, std::uint8_t channel, std::vector<std::uint8_t> command,
              std::uint16_t type = wire::k_type_data) {
        send_raw(ip, wire::command_datagram(type, block, channel, command));
    }

    std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        pollfd fds{fd_, POLLIN, 0};
        // Zero from poll is a timeout and below zero an error; both give nullopt.
        if (::poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // 65536 bytes hold any UDP datagram, so none is cut short.
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t count =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (count < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(count));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return Datagram{text, std::move(buffer)};
    }

    // Everything that arrives until `quiet` passes without a datagram.
    std::vector<Datagram> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::vector<Datagram> all;
        while (auto d = receive(quiet)) all.push_back(std::move(*d));
        return all;
    }

private:
    int fd_ = -1;
};

}  // namespace kestrel::sim::testing
