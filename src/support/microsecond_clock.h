// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kestrel::support {

// Where the clock reads its counts. Production uses the platform's monotonic
// counter; tests substitute a fake so that time-outs can be checked without
// waiting for them. A frequency of 0 means "no high-resolution counter".
struct CounterSource {
    std::int64_t (*read)();
    std::int64_t (*frequency)();
};

// Microseconds since the clock's base (the first use). Every time-out, retry
// pause and measured duration of the library uses this one time base.
std::uint64_t microsecond_clock();

// Microseconds of the raw counter, independent of the base.
std::uint64_t absolute_microsecond_clock();

// Low 32 bits of microsecond_clock(); what the trace time stamps show.
std::uint32_t microsecond_clock_low_word();

// Spins (without yielding) until more than n microseconds have passed; meant
// for short pauses where a sleep would be far too coarse.
void delay_in_microseconds_no_async(std::int32_t microseconds);

// Replaces the counter and re-initialises the clock. For tests only; pass
// nullptr to go back to the platform counter.
void use_counter_source_for_testing(const CounterSource* source);

}  // namespace kestrel::support
