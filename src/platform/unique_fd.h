// SPDX-License-Identifier: MIT
#pragma once

#include <utility>

#include <unistd.h>

namespace kestrel::platform {

// The one owner of a POSIX file descriptor: whatever holds an open socket,
// line, file or shared-memory object holds it through this, so no error path
// can leak a descriptor or close one twice.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing, for a caller that must see close()'s result.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Linux frees the number even when close() reports EINTR, and another
    // thread may already have been handed it again, so a retry could close
    // someone else's descriptor: close exactly once and let the result go.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace kestrel::platform
