// SPDX-License-Identifier: MIT
#include "platform/monotonic_clock.h"

#include <ctime>

namespace kestrel::platform {

std::int64_t monotonic_counter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * k_monotonic_frequency + now.tv_nsec;
}

void sleep_milliseconds(std::uint32_t milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
    // A signal cuts the sleep short; resume with what is left so callers get the pause they asked for.
    while (nanosleep(&wait, &wait) != 0) {
    }
}

}  // namespace kestrel::platform
