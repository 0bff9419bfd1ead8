// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "link/identification.h"
#include "sdk/connection_table.h"
#include "sdk/library.h"
#include "sdk/library_state.h"
#include "support/text_format.h"
#include "support/thread_objects.h"
#include "support/trace_log.h"

// The frame every export runs in: API lock, entry line, clearing of the
// handle's error code, lazy initialisation, the work, the result line, and a
// catch-all so that no exception ever reaches the host.

namespace kestrel::sdk {

// The five error-reading exports keep the code of the call before them.
enum class ErrorReset { clear, keep };
// Most exports trace a bare "Exception occurred!"; some name the exception.
enum class ExceptionTrace { plain, with_message };

struct FrameOptions {
    std::int32_t handle = 0;
    ErrorReset reset = ErrorReset::clear;
    ExceptionTrace exception_trace = ExceptionTrace::plain;
};

// A caller passed nullptr where a text or buffer is required.
class NullArgument : public std::invalid_argument {
public:
    NullArgument() : std::invalid_argument("null pointer argument") {}
};

template <typename Pointer>
Pointer* require(Pointer* pointer) {
    if (!pointer) throw NullArgument();
    return pointer;
}

// How the result line shows a result.
namespace result_format {
struct Boolean {
    std::string operator()(std::uint8_t value) const { return support::true_false(value != 0); }
};
struct UpperBoolean {
    std::string operator()(std::uint8_t value) const { return support::upper_true_false(value != 0); }
};
struct Number {
    template <typename Value>
    std::string operator()(Value value) const { return support::concat(value); }
};
struct Text {
    std::string operator()(const char* value) const { return value ? value : ""; }
};
struct Hex8 {
    std::string operator()(std::uint32_t value) const { return support::concat("$", support::hex_digits(value, 8)); }
};
struct Hex4 {
    std::string operator()(std::uint16_t value) const { return support::hex_digits(value, 4); }
};
}  // namespace result_format

class ApiLock {
public:
    ApiLock() : index_(library_state().api_lock) { support::thread_objects::acquire(index_); }
    ~ApiLock() { support::thread_objects::release(index_); }
    ApiLock(const ApiLock&) = delete;
    ApiLock& operator=(const ApiLock&) = delete;

private:
    int index_;
};

// A call from the host's progress callback while a firmware update runs
// (the only way back in while the lock is held): the update is using a
// connection that the call could replace or close under it.
class CalledDuringFirmwareUpdate : public std::logic_error {
public:
    CalledDuringFirmwareUpdate() : std::logic_error("called during a firmware update") {}
};

namespace frame_detail {

inline void begin(const FrameOptions& options) {
    if (library().ports.identification().update_busy()) throw CalledDuringFirmwareUpdate();
    if (options.reset == ErrorReset::clear) setKestrelDllLayerErrorCode(options.handle, 0);
    ensure_initialized();
}

inline void trace_exception(const FrameOptions& options) noexcept {
    try {
        if (!support::trace::on()) return;
        try {
            throw;
        } catch (const NullArgument&) {
            support::trace::write_line("Error - null pointer argument");
        } catch (const std::exception& error) {
            support::trace::write_line(options.exception_trace == ExceptionTrace::with_message
                                           ? support::concat("EXCEPTION : ", error.what())
                                           : std::string("Exception occurred!"));
        } catch (...) {
            support::trace::write_line(options.exception_trace == ExceptionTrace::with_message
                                           ? std::string("EXCEPTION : unknown exception")
                                           : std::string("Exception occurred!"));
        }
    } catch (...) {
    }
}

}  // namespace frame_detail

// Runs one export with a result. `entry_line` is only called while tracing is on.
template <typename Result, typename Format, typename EntryLine, typename Work>
Result run_export(const FrameOptions& options, EntryLine&& entry_line, Result failure, Format format,
                  Work&& work) noexcept {
    try {
        ApiLock lock;
        const support::trace::RoutineScope routine(entry_line);
        Result result = failure;
        try {
            frame_detail::begin(options);
            result = work();
        } catch (...) {
            frame_detail::trace_exception(options);
            result = failure;
        }
        try {
            KESTREL_TRACE("Result = " + format(result));
        } catch (...) {
        }
        return result;
    } catch (...) {
        return failure;
    }
}

// Runs one export without a result: the routine is only left at the end.
template <typename EntryLine, typename Work>
void run_void_export(const FrameOptions& options, EntryLine&& entry_line, Work&& work) noexcept {
    try {
        ApiLock lock;
        const support::trace::RoutineScope routine(entry_line);
        try {
            frame_detail::begin(options);
            work();
        } catch (...) {
            frame_detail::trace_exception(options);
        }
    } catch (...) {
    }
}

}  // namespace kestrel::sdk
