// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kestrel::platform {

// The high-resolution counter the microsecond clock is built on. On Linux this
// is CLOCK_MONOTONIC in nanoseconds, so the frequency is always 10^9.
inline constexpr std::int64_t k_monotonic_frequency = 1'000'000'000;

std::int64_t monotonic_counter();

// Sleeps the calling thread; for waits that need no microsecond precision.
void sleep_milliseconds(std::uint32_t milliseconds);

}  // namespace kestrel::platform
