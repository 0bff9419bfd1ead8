// SPDX-License-Identifier: MIT
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace kestrel::platform {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t host_order = 0;
    int parts = 0;
    std::size_t position = 0;
    while (parts < 4) {
        std::uint32_t part = 0;
        std::size_t digits = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            part = part * 10 + static_cast<std::uint32_t>(text[position] - '0');
            // Checked after each digit, so a part never grows past 255 or overflows: "256" fails
            // on its last digit, while "007" stays 7.
            if (part > 255) return std::nullopt;
            ++position;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        host_order = (host_order << 8) | part;
        ++parts;
        if (parts < 4) {
            if (position >= text.size() || text[position] != '.') return std::nullopt;
            ++position;
        }
    }
    // Text after the fourth part, such as a trailing space or a fifth part, makes the whole text
    // invalid.
    if (position != text.size()) return std::nullopt;
    return htonl(host_order);
}

std::string ipv4_text(std::uint32_t network_order_address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = network_order_address;
    // A failed conversion gives an empty string rather than an error.
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() { descriptor_.reset(); }

bool UdpSocket::open_bound(std::string_view local_address, std::string& error_text) {
    // Any open socket is closed first, so an invalid address or a failed bind leaves the object
    // closed rather than holding the old socket.
    close();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 asks the system to choose a free port, which local_port reports afterwards.
    local.sin_port = 0;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!local_address.empty()) {
        auto parsed = parse_ipv4(local_address);
        if (!parsed) {
            error_text = "invalid local address";
            return false;
        }
        local.sin_addr.s_addr = *parsed;
    }
    UniqueFd descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!descriptor) {
        error_text = std::strerror(errno);
        return false;
    }
    if (::bind(descriptor.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error_text = std::strerror(errno);
        return false;
    }
    descriptor_ = std::move(descriptor);
    return true;
}

std::uint16_t UdpSocket::local_port() const {
    if (!descriptor_) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(descriptor_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool UdpSocket::set_broadcast(bool permitted) {
    if (!descriptor_) return false;
    int value = permitted ? 1 : 0;
    return ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

bool UdpSocket::send_to(const Ipv4Endpoint& to, std::span<const std::uint8_t> bytes) {
    if (!descriptor_) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(to.port);
    peer.sin_addr.s_addr = to.address;
    ssize_t sent;
    do {
        sent = ::sendto(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (sent < 0 && errno == EINTR);
    // Only a send of the whole datagram counts as success; MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE.
    return sent == static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::send_to(std::string_view address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const auto parsed = parse_ipv4(address);
    // Text that is not a dotted IPv4 address sends nothing and returns false.
    return parsed && send_to(Ipv4Endpoint{*parsed, port}, bytes);
}

ReceivedDatagram UdpSocket::receive(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms) {
    // The deadline is fixed here once, so a resumed wait can only use what is left of the original
    // timeout.
    return receive(buffer, timeout_ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

ReceivedDatagram UdpSocket::receive(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms,
                                    std::chrono::steady_clock::time_point deadline) {
    ReceivedDatagram result;
    if (!descriptor_) return result;
    // The remaining time is worked out only when a wait has to be resumed:
    // most waits end with the first datagram, and a word command makes several.
    int wait_ms = static_cast<int>(std::min<std::uint32_t>(timeout_ms, std::numeric_limits<int>::max()));
    // Only signals and stale errors loop back; each later pass rounds the time left up to whole
    // milliseconds, so 0.4 ms left still waits 1 ms, and a passed deadline gives a poll of 0 that
    // returns at once.
    for (bool first = true;; first = false) {
        if (!first) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = remaining.count() > 0 ? static_cast<int>(remaining.count()) : 0;
        }
        pollfd entry{descriptor_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a poll error returns the empty result, with arrived false.
        if (ready <= 0) return result;
        sockaddr_in sender{};
        socklen_t sender_length = sizeof sender;
        // MSG_TRUNC makes the count the datagram's own length, so one that
        // did not fit is known as such.
        ssize_t count = ::recvfrom(descriptor_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_length);
        // MSG_DONTWAIT keeps the read from blocking if the datagram poll saw is gone by then; that
        // EAGAIN loops back to wait.
        if (count < 0) {
            // Stale ICMP errors queued on the socket are not datagrams; keep waiting.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            return result;
        }
        // An empty or oversized datagram is something arriving that carries
        // nothing the caller can use: reported with its sender, waits see it as stray.
        result.arrived = true;
        result.sender = Ipv4Endpoint{sender.sin_addr.s_addr, ntohs(sender.sin_port)};
        // With MSG_TRUNC a 600-byte datagram read into a 512-byte buffer gives 600, so it is
        // flagged oversized with count 0; a 0-byte datagram arrives with count 0 and oversized
        // false.
        result.oversized = static_cast<std::size_t>(count) > buffer.size();
        result.count = result.oversized ? 0 : static_cast<std::size_t>(count);
        return result;
    }
}

}  // namespace kestrel::platform
