// SPDX-License-Identifier: MIT
#include "usb_face.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "simulator.h"

namespace kestrel::sim {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Uses lstat, so a symlink at the path is judged itself rather than its target. A missing path
// returns quietly. A socket file is unlinked so that bind can reuse the path, and anything else
// throws rather than being deleted.
void remove_stale_socket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode)) throw SimError("will not replace " + path + ": not a socket");
    ::unlink(path.c_str());
}

}  // namespace

UsbFace::UsbFace(const std::string& path, Hooks hooks) : path_(path), hooks_(std::move(hooks)) {
    sockaddr_un address{};
    // sun_path must also hold the terminating NUL, hence the >= test and the size()+1 copy.
    if (path.empty() || path.size() >= sizeof address.sun_path) throw SimError("USB socket path too long or empty");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    remove_stale_socket(path);
    // SOCK_SEQPACKET keeps message boundaries, so each recv yields exactly one message.
    // Non-blocking lets accept_all and read_connection loop until the kernel reports nothing more.
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw SimError("cannot create the USB socket: " + errno_text());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        // errno is captured before close, which could overwrite it.
        const std::string why = errno_text();
        ::close(listener_);
        throw SimError("cannot listen on " + path + ": " + why);
    }
}

UsbFace::~UsbFace() {
    for (auto& [host, connection] : connections_) ::close(connection.fd);
    ::close(listener_);
    ::unlink(path_.c_str());
}

// The listener and every connection are polled for input; the caller then routes ready descriptors
// through owns and on_ready.
void UsbFace::add_poll_entries(std::vector<pollfd>& fds) const {
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& [host, connection] : connections_) fds.push_back({connection.fd, POLLIN, 0});
}

bool UsbFace::owns(int fd) const {
    return fd == listener_ || std::any_of(connections_.begin(), connections_.end(),
                                          [&](const auto& entry) { return entry.second.fd == fd; });
}

// A descriptor no longer in the map, such as one already closed, is ignored.
void UsbFace::on_ready(int fd) {
    if (fd == listener_) return accept_all();
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const auto& entry) { return entry.second.fd == fd; });
    if (found != connections_.end()) read_connection(found->first);
}

// Drains every pending connection until accept4 fails. Host numbers start at 1, only grow, and are
// not reused by this object.
void UsbFace::accept_all() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        connections_[next_host_++] = Connection{fd, false};
    }
}

void UsbFace::read_connection(int host) {
    // The host is looked up again on each pass, so the loop stops as soon as the host leaves the
    // map.
    for (;;) {
        const auto found = connections_.find(host);
        if (found == connections_.end()) return;
        // MSG_TRUNC makes recv report the message's real length even when it exceeded the buffer,
        // so kx_usb_parse sees both that length and the buffer size.
        const ssize_t got = ::recv(found->second.fd, buffer_.data(), buffer_.size(), MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer shut down; any error other than EAGAIN or EINTR also ends the
        // connection.
        if (got <= 0) return close_connection(host);
        kx_usb_header header{};
        // A message kx_usb_parse rejects is skipped, and the connection stays open.
        if (!kx_usb_parse(buffer_.data(), static_cast<std::size_t>(got), buffer_.size(), &header)) continue;
        on_message(host, header, std::span(buffer_.data() + sizeof header, header.length));
    }
}

void UsbFace::on_message(int host, const kx_usb_header& header, std::span<const std::uint8_t> body) {
    // OUT messages go to the transfer hook; LIST messages get one ATTACHED per device and then
    // LIST_DONE. Any other type is ignored.
    if (header.type == KX_USB_OUT) {
        hooks_.transfer(host, header.device, body);
    } else if (header.type == KX_USB_LIST) {
        Connection& connection = connections_[host];
        for (const auto& [device, info] : hooks_.attached()) {
            send(connection, KX_USB_ATTACHED, device,
                 std::span(reinterpret_cast<const std::uint8_t*>(&info), sizeof info));
        }
        send(connection, KX_USB_LIST_DONE, 0, {});
        // Set only after the list is sent, so attach and detach news reaches this connection from
        // then on.
        connection.listening = true;
    }
}

void UsbFace::send(Connection& connection, std::uint32_t type, std::uint32_t device,
                   std::span<const std::uint8_t> body) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; the send's result is
    // not checked.
    kx_usb_send(connection.fd, type, device, body.data(), static_cast<std::uint32_t>(body.size()),
                MSG_DONTWAIT | MSG_NOSIGNAL);
}

void UsbFace::send_reply(int host, std::uint32_t device, std::span<const std::uint8_t> frame) {
    const auto found = connections_.find(host);
    // A reply for a host that has already disconnected is dropped.
    if (found != connections_.end()) send(found->second, KX_USB_IN, device, frame);
}

void UsbFace::announce_attached(std::uint32_t device, const kx_usb_device_info& info) {
    for (auto& [host, connection] : connections_) {
        if (connection.listening)
            send(connection, KX_USB_ATTACHED, device,
                 std::span(reinterpret_cast<const std::uint8_t*>(&info), sizeof info));
    }
}

void UsbFace::announce_detached(std::uint32_t device) {
    for (auto& [host, connection] : connections_) {
        if (connection.listening) send(connection, KX_USB_DETACHED, device, {});
    }
}

void UsbFace::close_connection(int host) {
    const auto found = connections_.find(host);
    if (found == connections_.end()) return;
    ::close(found->second.fd);
    // Erased before the closed hook runs, so the hook never sees this host still in the map.
    connections_.erase(found);
    hooks_.closed(host);
}

}  // namespace kestrel::sim
