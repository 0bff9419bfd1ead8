// SPDX-License-Identifier: MIT
#pragma once

// Small in-test peers for the transport tests, and the guard that keeps every
// socket test inside the private test namespace.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

// True only inside the namespace that tools/netns-run builds (lo, kv0, kv1 and
// nothing else), where no datagram can leave the machine.
inline bool inside_test_namespace() {
    // The names are collected into a set and compared as a whole, so any extra or missing
    // interface gives false. If the interface list cannot be read, the answer is also false, which
    // means socket tests skip rather than run outside the namespace.
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return false;
    std::set<std::string> found;
    for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) found.insert(entry->if_name);
    if_freenameindex(names);
    return found == std::set<std::string>{"kv0", "kv1", "lo"};
}

// GTEST_SKIP returns from the enclosing function, so the macro belongs at the top of a test body.
// The do/while(0) lets it stand as a single statement, even after an unbraced if.
#define KESTREL_REQUIRE_TEST_NAMESPACE()                                                        \
    do {                                                                                        \
        if (!::kestrel::test::inside_test_namespace())                                          \
            GTEST_SKIP() << "socket test: run it through tools/netns-run";                      \
    } while (0)

// The struct is zero-initialised so every field not set here is zero. The port is stored in
// network byte order through htons.
inline sockaddr_in socket_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// type() and block() read the first and second big-endian 16-bit words of the datagram. A datagram
// too short for a word answers 0 instead of reading past its end.
struct PeerDatagram {
    std::vector<std::uint8_t> bytes;
    sockaddr_in from{};
    std::uint16_t type() const { return bytes.size() >= 2 ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]) : 0; }
    std::uint16_t block() const { return bytes.size() >= 4 ? static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]) : 0; }
};

// A UDP peer bound to one address that answers each datagram with the
// handler's script, on its own thread.
class FakePeer {
public:
    using Send = std::function<void(const std::vector<std::uint8_t>&)>;
    using Handler = std::function<void(const PeerDatagram&, const Send&)>;

    // SO_REUSEADDR only takes effect when set before bind, which is why it comes first. A failed
    // bind is recorded in bound_ rather than thrown, and the receiving thread starts either way,
    // so tests check bound() before relying on the peer.
    FakePeer(const std::string& ip, std::uint16_t port, Handler handler, bool reuse = false)
        : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto address = socket_address(ip, port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread_ = std::thread([this] { run(); });
    }
    // run polls in 20 ms slices, so it sees stop_ within about that long. The descriptor is closed
    // only after join, so the thread never polls or sends on a closed socket.
    ~FakePeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    int descriptor() const { return fd_; }

    // Returns a copy taken under the mutex, because run appends to received_ on its own thread at
    // the same time.
    std::vector<PeerDatagram> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Type then block, each as two bytes with the high byte first, which is the same layout that
    // PeerDatagram::type and block read back.
    static std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t block) {
        return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    }
    // A DATA reply: header, two bytes the host skips, then the payload.
    static std::vector<std::uint8_t> data_reply(std::uint16_t block, const std::string& payload) {
        // Type 3 with the given block number. The two zero bytes after the header are the ones the
        // host skips before the payload.
        auto bytes = header(3, block);
        bytes.push_back(0);
        bytes.push_back(0);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }

private:
    // The 65536-byte buffer is large enough for any UDP datagram. Each datagram is recorded before
    // the handler runs, so received() lists it even if the handler sends nothing. The Send
    // callback copies the sender's address, so every reply goes back to that sender from this same
    // socket.
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            PeerDatagram datagram;
            socklen_t length = sizeof datagram.from;
            ssize_t count = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&datagram.from), &length);
            // A failed receive is skipped, and the loop goes on to check stop_ again.
            if (count < 0) continue;
            datagram.bytes.assign(buffer.begin(), buffer.begin() + count);
            {
                std::lock_guard lock(mutex_);
                received_.push_back(datagram);
            }
            const sockaddr_in back = datagram.from;
            handler_(datagram, [this, back](const std::vector<std::uint8_t>& bytes) {
                ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&back), sizeof back);
            });
        }
    }

    // The handler runs only on the peer's own thread, one datagram at a time.
    Handler handler_;
    int fd_ = -1;
    bool bound_ = false;
    // Atomic because the destructor sets it on the test thread while run reads it on the peer
    // thread.
    std::atomic<bool> stop_{false};
    // Guards received_ only; fd_ and bound_ are set before the thread starts and are not changed
    // afterwards.
    std::mutex mutex_;
    std::vector<PeerDatagram> received_;
    std::thread thread_;
};

// Sends one datagram from a socket bound to `ip` (any port) to `to_port` on 127.0.0.1.
inline void send_from(const std::string& ip, const std::string& to_ip, std::uint16_t to_port,
                      const std::vector<std::uint8_t>& bytes) {
    // Binding to port 0 lets the kernel pick a free port, while the chosen ip becomes the
    // datagram's source address. The destination is to_ip and to_port as passed in.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto local = socket_address(ip, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    auto peer = socket_address(to_ip, to_port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    ::close(fd);
}

}  // namespace kestrel::test
