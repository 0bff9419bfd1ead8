// SPDX-License-Identifier: MIT
#include "sim_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::usb_double {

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

bool SimLink::send(std::uint32_t type, std::uint32_t device, std::span<const std::uint8_t> body) {
    const kx_usb_header header{type, device, static_cast<std::uint32_t>(body.size())};
    iovec parts[2] = {{const_cast<kx_usb_header*>(&header), sizeof header},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    std::lock_guard lock(send_mutex_);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof header + body.size());
}

bool SimLink::receive(Message& message) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        const auto size = static_cast<std::size_t>(got);
        kx_usb_header header{};
        if (size > buffer_.size() || size < sizeof header) continue;
        std::memcpy(&header, buffer_.data(), sizeof header);
        if (header.length != size - sizeof header) continue;
        message.type = header.type;
        message.device = header.device;
        message.body.assign(buffer_.begin() + sizeof header, buffer_.begin() + static_cast<std::ptrdiff_t>(size));
        return true;
    }
}

void SimLink::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kestrel::usb_double
