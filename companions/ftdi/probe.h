// SPDX-License-Identifier: MIT
#pragma once

// One open probe: its libftdi context, the bytes already fetched from the
// chip but not yet handed out, and the time-outs the caller set.

#include <cstdint>
#include <memory>
#include <vector>

#include "d2xx.h"

struct ftdi_context;

namespace kestrel::companion::ftdi {

class Probe {
public:
    // Opens the attached probe whose serial text (FT_OPEN_BY_SERIAL_NUMBER) or
    // description (FT_OPEN_BY_DESCRIPTION) equals `text`.
    static FT_STATUS open(const char* text, std::uint32_t flags, std::unique_ptr<Probe>& opened);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Waits up to the read time-out for `bytes`; fewer is not an error.
    FT_STATUS read(std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done);
    FT_STATUS write(const std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done);
    FT_STATUS queue_status(std::uint32_t* waiting);
    FT_STATUS purge(std::uint32_t mask);
    FT_STATUS reset();
    FT_STATUS set_time_outs(std::uint32_t read_ms, std::uint32_t write_ms);
    FT_STATUS set_latency(std::uint8_t milliseconds);
    FT_STATUS read_user_area(std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done);

private:
    explicit Probe(ftdi_context* context) : context_(context) {}
    // Moves what the chip holds now into pending_; false when the transfer failed.
    bool fetch(int wait_ms);
    std::uint32_t take_pending(std::uint8_t* buffer, std::uint32_t bytes);

    ftdi_context* context_;
    std::vector<std::uint8_t> pending_;
    std::uint32_t read_ms_ = 5000;
    std::uint32_t write_ms_ = 5000;
};

// Handles given out to callers: only those still open are accepted, so a
// stale or made-up handle answers FT_INVALID_HANDLE instead of being followed.
FT_HANDLE adopt(std::unique_ptr<Probe> probe);
Probe* find(FT_HANDLE handle);
std::unique_ptr<Probe> release(FT_HANDLE handle);

}  // namespace kestrel::companion::ftdi
