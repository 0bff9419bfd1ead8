// SPDX-License-Identifier: MIT
#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kestrel::soak {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Parses dotted IPv4 text into an address with the port in network order, and throws
// std::runtime_error when inet_pton rejects the text.
sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) throw std::runtime_error("relay: bad address " + ip);
    return address;
}

// Port 0 lets the kernel pick a free port. On a failed bind the descriptor is closed before the
// throw, so a caller only ever has to close a descriptor this returned.
int bound_socket(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay: no socket");
    // Simulated programmers hold the port on the wildcard address for
    // discovery; a socket on one address of its own still gets its datagrams.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = address_of(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("relay: cannot bind " + ip + ":" + std::to_string(port));
    }
    return fd;
}

// Both fields are compared as stored, in network order; the family and padding are ignored.
bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// One direction of the relay: at most one datagram held back at a time.
struct UdpRelay::Lane {
    // back_ for the lane towards the programmer, so the programmer sees the relay's kernel-chosen
    // port; front_ for the lane towards the host, so answers leave from the address and port the
    // host sent to.
    int from_socket = -1;
    sockaddr_in to{};
    // At most one datagram per lane waits here, until held_until or until the next datagram in the
    // same lane passes.
    std::optional<Bytes> held;
    Clock::time_point held_until{};

    void send(UdpRelay& relay, const Bytes& bytes) const {
        // Errors are a lost datagram, which the host must survive anyway.
        ::sendto(from_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++relay.forwarded_;
    }

    // The hold draw is taken only while nothing is held, so a held datagram is never duplicated. A
    // datagram that is not held goes first, then perhaps its copy, then any held one, which is
    // what puts the held one after a later neighbour. With the same seed and the same traffic, the
    // same choices come out.
    void pass(UdpRelay& relay, Bytes bytes, std::mt19937& draws) {
        // Draws 0 to 99, so percent 0 never fires and percent 100 always does; with 3, only draws
        // 0, 1 and 2 fire.
        auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(draws) < percent; };
        if (!held && chance(relay.settings_.hold_percent)) {
            held = std::move(bytes);
            held_until = Clock::now() + relay.settings_.longest_hold;
            ++relay.held_back_;
            return;
        }
        send(relay, bytes);
        if (chance(relay.settings_.duplicate_percent)) {
            send(relay, bytes);
            ++relay.duplicated_;
        }
        release(relay);
    }

    void release(UdpRelay& relay) {
        if (!held) return;
        send(relay, *held);
        held.reset();
    }

    void release_if_due(UdpRelay& relay) {
        if (held && Clock::now() >= held_until) release(relay);
    }
};

// Both sockets exist before the thread starts, and if the second bind fails the first socket is
// closed so the throw leaks nothing.
UdpRelay::UdpRelay(const RelaySettings& settings) : settings_(settings) {
    front_ = bound_socket(settings.front_ip, settings.port);
    try {
        // The back socket sits on the front address with a kernel-chosen port; it is the source
        // the programmer sees and answers to.
        back_ = bound_socket(settings.front_ip, 0);
    } catch (...) {
        ::close(front_);
        throw;
    }
    // The destructor writes to this descriptor so that a poll waiting without a time limit
    // returns.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    // stopping_ is set before the wake, so the loop sees it as soon as poll returns; the join
    // comes before the closes so the thread never touches a closed descriptor.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(front_);
    ::close(back_);
    ::close(wake_);
}

// Each counter is loaded on its own, so the three may come from slightly different moments.
RelayCounts UdpRelay::counts() const { return RelayCounts{forwarded_.load(), duplicated_.load(), held_back_.load()}; }

void UdpRelay::run() {
    std::mt19937 draws(settings_.seed);
    const sockaddr_in programmer = address_of(settings_.back_ip, settings_.port);
    // All lane state lives on the relay thread; only the atomic counters and stopping_ are shared
    // with other threads.
    Lane to_programmer{back_, programmer, {}, {}};
    // The destination stays empty until the host's first datagram, which is why the programmer's
    // datagrams are dropped until then.
    Lane to_host{front_, {}, {}, {}};
    bool host_known = false;
    Bytes last_request;
    // 65536 bytes covers any UDP payload, so recvfrom never truncates a datagram.
    Bytes buffer(65536);

    while (!stopping_) {
        // With nothing held, -1 makes poll wait without limit. Otherwise it waits for the nearest
        // deadline, rounded up: 12.3 ms and 30 ms left give 13; an overdue hold gives a negative
        // value, clamped to 0.
        int wait_ms = -1;
        for (const Lane* lane : {&to_programmer, &to_host}) {
            if (!lane->held) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(lane->held_until - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(0, wait_ms < 0 ? left : std::min<long long>(wait_ms, left)));
        }
        pollfd fds[] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 3, wait_ms);
        // Both sockets are drained after every wake, whatever woke poll; each inner loop reads
        // with MSG_DONTWAIT until recvfrom fails, so a burst is handled in one pass.
        for (int side = 0; side < 2; ++side) {
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t count = ::recvfrom(side == 0 ? front_ : back_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &length);
                if (count < 0) break;
                Bytes bytes(buffer.begin(), buffer.begin() + count);
                if (side == 0) {
                    // The reply destination follows the host's latest source, so a host that
                    // changes ports still gets its answers.
                    to_host.to = from;
                    host_known = true;
                    // Block number and everything after the type: a resend keeps both.
                    Bytes request(bytes.begin() + std::min<std::size_t>(2, bytes.size()), bytes.end());
                    if (request != last_request) {
                        ++requests_;
                        last_request = std::move(request);
                    }
                    to_programmer.pass(*this, std::move(bytes), draws);
                } else if (host_known && same_peer(from, programmer)) {
                    to_host.pass(*this, std::move(bytes), draws);
                }
            }
        }
        // Checked after the drain, so a hold whose deadline ran out while poll waited goes now.
        to_programmer.release_if_due(*this);
        to_host.release_if_due(*this);
    }
}

}  // namespace kestrel::soak
