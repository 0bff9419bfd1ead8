// SPDX-License-Identifier: MIT
#pragma once

// The FTDI-class half of the Wayfinder probes, over the probe library. It is
// a part rather than a whole WayfinderProbes so that it can sit beside
// whichever WinDriver-class half is installed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transport/ftdi_library.h"

namespace kestrel::link {

class FtdiProbePart {
public:
    explicit FtdiProbePart(transport::ftdi::FtdiLibrary& library) : library_(library) {}

    int count() const;
    // Info types 1 and 3 give the serial text, 2 and 99 the description; anything else is empty.
    std::string info(int number, int info_type) const;
    bool open(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms);
    void close();
    bool is_open() const { return library_.is_open(); }
    // Opens the device opened last again, after it restarted.
    bool reopen();

    void purge() { library_.purge(); }
    std::uint32_t queue_status() { return library_.queue_count(); }
    std::size_t read(std::span<std::uint8_t> into) { return library_.read(into); }
    // True when every byte went out.
    bool write(std::span<const std::uint8_t> bytes);
    bool error() const { return library_.last_status() != FT_OK; }

private:
    transport::ftdi::FtdiLibrary& library_;
    int last_opened_ = 0;
    transport::ftdi::TimeOuts time_outs_;
};

}  // namespace kestrel::link
