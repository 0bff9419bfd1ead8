// SPDX-License-Identifier: MIT
#include "link/default_port_hardware.h"

namespace kestrel::link {

// Clears the WinDriver flag before trying the FTDI open, so that even a failed open routes
// open_revision_code, reopen_current and after_reopen to the FTDI half.
bool DefaultWayfinderProbes::open_ftdi(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms) {
    windriver_open_ = false;
    return ftdi_.open(number, read_time_out_ms, write_time_out_ms);
}

bool DefaultWayfinderProbes::open_windriver(std::string_view serial_text) {
    windriver_open_ = windriver_.open(serial_text);
    return windriver_open_;
}

// Only the FTDI half is closed here. Clearing the flag makes later reopen_current calls go to the
// FTDI half.
void DefaultWayfinderProbes::close() {
    ftdi_.close();
    windriver_open_ = false;
}

}  // namespace kestrel::link
