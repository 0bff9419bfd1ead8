// SPDX-License-Identifier: MIT
#include "link/ftdi_probe_part.h"

#include <algorithm>

namespace kestrel::link {

// Clamps the library's count to 0..k_max_devices, so a negative count reads as no probes.
int FtdiProbePart::count() const {
    return std::clamp(library_.device_count(), 0, static_cast<int>(transport::ftdi::k_max_devices));
}

std::string FtdiProbePart::info(int number, int info_type) const {
    const transport::ftdi::ProbeEntry* entry = library_.device(number);
    if (!entry) return {};
    switch (info_type) {
        case 1: case 3: return entry->serial_text;
        case 2: case 99: return entry->description;
        default: return {};
    }
}

// Time-outs are stored before the attempt so reopen uses the latest ones. last_opened_ changes
// only when the open succeeds.
bool FtdiProbePart::open(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms) {
    time_outs_ = {read_time_out_ms, write_time_out_ms};
    if (!library_.open_device(number, time_outs_)) return false;
    last_opened_ = number;
    return true;
}

void FtdiProbePart::close() { library_.close(); }

// A last_opened_ of 0 counts as nothing opened, so this returns false without calling the library.
bool FtdiProbePart::reopen() { return last_opened_ != 0 && library_.open_device(last_opened_, time_outs_); }

// The write succeeds only when the library reports the full length written and its status is
// FT_OK.
bool FtdiProbePart::write(std::span<const std::uint8_t> bytes) {
    return library_.write(bytes) == bytes.size() && library_.last_status() == FT_OK;
}

}  // namespace kestrel::link
