// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::support::trace {

namespace detail {
extern std::atomic<bool> g_tracing_on;
}

// Callers test this before building any trace text, so tracing costs nothing
// while it is off; KESTREL_TRACE below does the test for them.
inline bool on() { return detail::g_tracing_on.load(std::memory_order_relaxed); }

// Buffers one line with its time stamp and the current indentation.
void write_line(std::string_view text);

// write_line, then one level deeper: every "External: " and "Internal: " entry.
void enter_routine(std::string_view text);

// One level back; an unbalanced leave is reported in the trace itself.
void leave_routine();

// Starts tracing into a new file (a "-overridedebugoutfilename=" parameter of
// the host's command line takes precedence over `name`). True when tracing is on.
bool open_file(const std::string& name);

// Writes the buffered lines, scrambled, to the file and stops tracing.
void close();

// Last words at library unload: "Done." and close.
void final_shutdown();

// While set, every line is dropped (the device's own debug buffers are read then).
void set_suppressed(bool suppressed);

std::uint16_t routine_depth();
// Bytes of lines waiting in memory for the file; bounded while tracing runs,
// since full batches go to a writer thread.
std::size_t buffered_bytes();

// "$" and the bytes as upper-case hex pairs separated by ","; unless `whole`,
// at most 16 bytes, the 16th followed by "..." when there are more.
std::string byte_dump(const std::uint8_t* data, std::size_t length, bool whole);

// "[ThreadID=" + the thread's id right-aligned to 6 characters + "]".
std::string thread_tag();

// Name of the trace file opened last (empty before the first open).
std::string file_name();

// The rolling byte code of the trace file. `previous` and `addend` carry over
// from one call to the next; a new file starts them at 68 and 0.
struct Scrambler {
    std::uint8_t previous = 68;
    std::uint8_t addend = 0;

    std::uint8_t scramble(std::uint8_t plain) {
        auto coded = static_cast<std::uint8_t>(addend + (plain ^ previous));
        previous = plain;
        addend = static_cast<std::uint8_t>(addend + 15);
        return coded;
    }

    std::uint8_t unscramble(std::uint8_t coded) {
        auto plain = static_cast<std::uint8_t>(static_cast<std::uint8_t>(coded - addend) ^ previous);
        previous = plain;
        addend = static_cast<std::uint8_t>(addend + 15);
        return plain;
    }
};

// One routine on the trace: its entry line (built only while tracing is on)
// one level deeper, and the way back out however the scope is left. Leaving
// is unconditional on purpose: a trace opened inside the routine reports the
// unbalanced leave, as a hand-written leave would.
class RoutineScope {
public:
    template <typename EntryLine>
    explicit RoutineScope(EntryLine&& entry_line) {
        if (on()) enter_routine(entry_line());
    }
    // leave_routine() does nothing while tracing is off; every export leaves
    // a few routines, so the check is made here rather than after a call.
    ~RoutineScope() {
        if (!on()) return;
        try {
            leave_routine();
        } catch (...) {
        }
    }
    RoutineScope(const RoutineScope&) = delete;
    RoutineScope& operator=(const RoutineScope&) = delete;
};

}  // namespace kestrel::support::trace

// Writes one trace line; the text expression is not evaluated while tracing is off.
#define KESTREL_TRACE(...)                                                                  \
    do {                                                                                    \
        if (::kestrel::support::trace::on()) ::kestrel::support::trace::write_line(__VA_ARGS__); \
    } while (false)

// Enters a routine for the rest of the enclosing scope (see RoutineScope).
#define KESTREL_TRACE_ROUTINE(...) \
    const ::kestrel::support::trace::RoutineScope kestrel_trace_routine_scope_([&] { return (__VA_ARGS__); })
