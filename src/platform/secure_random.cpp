// SPDX-License-Identifier: MIT
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace kestrel::platform {

bool secure_random(std::span<std::uint8_t> bytes) noexcept {
    std::size_t done = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop retries
    // until every byte is filled; any other error returns false.
    while (done < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kestrel::platform
