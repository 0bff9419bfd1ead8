// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::link {

// The port I/O the Wayfinder link runs over. The port manager implements it
// for the open probe (FTDI or WinDriver class) and attaches it to the link;
// until then a stand-in behaves like "no port": counts 0, reads and writes
// nothing, and reports a port error.
class WayfinderPort {
public:
    virtual ~WayfinderPort() = default;

    // Discards whatever the port holds in both directions.
    virtual void purge() = 0;

    // Bytes received and not yet read.
    virtual std::uint32_t unread_count() = 0;

    // Reads up to into.size() bytes (may block for the port's own read
    // time-out); returns how many were read.
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;

    // True when the port reports an error (or there is no port).
    virtual bool port_error() = 0;

    // Writes one frame: bytes 0..3 are the header (AA 55, payload count high,
    // low), the payload follows. The FTDI class writes it whole; the
    // WinDriver class writes only the payload and then, when
    // `response_expected`, reads the whole reply in one transfer within
    // `reply_time_out_ms` and serves it through unread_count()/read().
    // False when the write failed.
    virtual bool write_frame(std::span<const std::uint8_t> frame, std::uint32_t reply_time_out_ms,
                             bool response_expected) = 0;
};

// The "no port" stand-in.
WayfinderPort& no_wayfinder_port();

}  // namespace kestrel::link
