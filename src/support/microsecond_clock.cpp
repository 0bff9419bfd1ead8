// SPDX-License-Identifier: MIT
#include "support/microsecond_clock.h"

#include <atomic>
#include <mutex>

#include "platform/monotonic_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::support {
namespace {

std::int64_t platform_frequency() { return platform::k_monotonic_frequency; }

constexpr CounterSource k_platform_source{&platform::monotonic_counter, &platform_frequency};
constexpr std::int64_t k_default_frequency = 1193182;
constexpr std::int64_t k_fast_counter_frequency = 100'000'000;

// Scaling of counts to microseconds. The masks keep count x multiplier within
// 64 bits, which is why a fast counter is scaled by 1000 / (f / 1000) instead.
struct Scale {
    std::uint64_t low_mask = 0xFFFFFFFFu;
    std::uint64_t high_mask = 0x7FFu;
    std::uint64_t multiplier = 1'000'000;
    std::uint64_t divisor = k_default_frequency;
};

class Clock {
public:
    std::uint64_t now() {
        ensure_initialised();
        std::int64_t raw = raw_count();
        std::int64_t base = base_.load(std::memory_order_relaxed);
        // The base only ever moves down, so a counter seen below it becomes time 0.
        if (raw < base) {
            base_.store(raw, std::memory_order_relaxed);
            base = raw;
        }
        std::uint64_t us = scale(static_cast<std::uint64_t>(raw - base));
        last_time_.store(us, std::memory_order_relaxed);
        return us;
    }

    std::uint64_t absolute() {
        ensure_initialised();
        return scale(static_cast<std::uint64_t>(raw_count()));
    }

    void use_source(const CounterSource* source) {
        std::lock_guard guard(init_mutex_);
        source_ = source ? *source : k_platform_source;
        initialised_.store(false, std::memory_order_release);
    }

private:
    void ensure_initialised() {
        if (initialised_.load(std::memory_order_acquire)) return;
        bool report_missing_counter = false;
        {
            std::lock_guard guard(init_mutex_);
            if (initialised_.load(std::memory_order_relaxed)) return;
            report_missing_counter = initialise();
            initialised_.store(true, std::memory_order_release);
        }
        if (report_missing_counter) report_missing_high_resolution_counter();
    }

    // Returns true when the counter is missing and the defaults stay in force.
    bool initialise() {
        scale_ = Scale{};
        last_time_.store(0, std::memory_order_relaxed);
        std::int64_t frequency = source_.frequency();
        if (frequency <= 0) return true;
        if (frequency < k_fast_counter_frequency) {
            scale_ = Scale{0xFFFFFFFFu, 0x7FFu, 1'000'000, static_cast<std::uint64_t>(frequency)};
        } else {
            scale_ = Scale{0xFFFFFFFFu, 0xFFFFFu, 1000, static_cast<std::uint64_t>(frequency / 1000)};
        }
        base_.store(raw_count(), std::memory_order_relaxed);
        return false;
    }

    static void report_missing_high_resolution_counter() {
        // No dialog exists on this platform; the message reaches the trace the
        // same way the message box routine reports it, with its "cannot show" answer.
        if (!trace::on()) return;
        trace::write_line("KXMessageDlg : Error: No Hi-Res Timer. Use FREQ command-line parameter.");
        trace::write_line("Result = 2");
    }

    std::int64_t raw_count() const { return source_.read() & INT64_MAX; }

    std::uint64_t scale(std::uint64_t count) const {
        std::uint64_t masked = (count & scale_.low_mask) | (((count >> 32) & scale_.high_mask) << 32);
        return masked * scale_.multiplier / scale_.divisor;
    }

    std::mutex init_mutex_;
    std::atomic<bool> initialised_{false};
    CounterSource source_ = k_platform_source;
    Scale scale_;
    std::atomic<std::int64_t> base_{0};
    std::atomic<std::uint64_t> last_time_{0};
};

Clock& clock_instance() {
    // Leaked on purpose: the trace and the unload path read the clock after
    // ordinary static objects may already be gone.
    static Clock* clock = new Clock;
    return *clock;
}

}  // namespace

std::uint64_t microsecond_clock() { return clock_instance().now(); }

std::uint64_t absolute_microsecond_clock() { return clock_instance().absolute(); }

std::uint32_t microsecond_clock_low_word() { return static_cast<std::uint32_t>(microsecond_clock()); }

void delay_in_microseconds_no_async(std::int32_t microseconds) {
    if (microseconds == 0) return;
    const auto start = static_cast<std::int64_t>(microsecond_clock());
    while (static_cast<std::int64_t>(microsecond_clock()) - start <= microseconds) {
    }
    KESTREL_TRACE(concat("delay_in_microseconds_no_async(", microseconds, ")."));
}

void use_counter_source_for_testing(const CounterSource* source) { clock_instance().use_source(source); }

}  // namespace kestrel::support
