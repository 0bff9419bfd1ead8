// SPDX-License-Identifier: MIT
#pragma once

// The far end of a serial line for tests: the master side of a
// pseudo-terminal, its slave registered as a COM port in the test registry.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "transport_test_support.h"

namespace kestrel::test {

class PtyPeer {
public:
    explicit PtyPeer(int com_port) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        slave_path_ = ::ptsname(master_);
        map_com_port(com_port, slave_path_);
    }
    ~PtyPeer() { ::close(master_); }
    const std::string& slave_path() const { return slave_path_; }

    void write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Everything that arrives within `quiet_ms` of the previous byte.
    std::vector<std::uint8_t> read_all(int quiet_ms = 100) const {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[4096];
        for (;;) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, quiet_ms) <= 0) return bytes;
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return bytes;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    }

    // Waits for `count` bytes (at most `limit_ms`).
    std::vector<std::uint8_t> read_exactly(std::size_t count, int limit_ms = 2000) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        std::uint8_t buffer[4096];
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

private:
    int master_ = -1;
    std::string slave_path_;
};

}  // namespace kestrel::test
