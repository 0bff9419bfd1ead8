// SPDX-License-Identifier: MIT
#include "sim_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::usb_double {

// The path must leave room for its terminating NUL inside sun_path, so a path exactly as long as
// sun_path is rejected.
std::shared_ptr<SimLink> SimLink::connect(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<SimLink>(new SimLink(fd));
}

SimLink::~SimLink() {
    if (fd_ >= 0) ::close(fd_);
}

// The lock keeps messages from concurrent senders whole and in order. A send interrupted by a
// signal is retried. It succeeds only when the header and the body went out together as one
// packet.
bool SimLink::send(std::uint32_t type, std::uint32_t device, std::span<const std::uint8_t> body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::lock_guard lock(send_mutex_);
    ssize_t sent;
    do {
        sent = kx_usb_send(fd_, type, device, body.data(), length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(kx_usb_header) + length);
}

bool SimLink::receive(Message& message) {
    for (;;) {
        // With MSG_TRUNC, recv reports a packet's real length even when it is larger than the
        // buffer, so kx_usb_parse can skip oversized packets. A result of 0 means the peer closed
        // or shut_down was called.
        const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        kx_usb_header header{};
        if (!kx_usb_parse(buffer_.data(), static_cast<std::size_t>(got), buffer_.size(), &header)) continue;
        message.type = header.type;
        message.device = header.device;
        const auto body = buffer_.begin() + sizeof header;
        message.body.assign(body, body + header.length);
        return true;
    }
}

void SimLink::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kestrel::usb_double
