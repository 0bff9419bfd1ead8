// SPDX-License-Identifier: MIT
#pragma once

// The programmer's screen as the library hands it over (a Windows bitmap),
// for `display` and for the screen a run loop leaves after each run.

#include <optional>
#include <string>

#include "session.h"

namespace kestrelctl {

// The screen of the connection used last; none when the programmer keeps none.
std::optional<std::string> read_screen_bitmap();

// Writes `bytes` to `path` through a temporary file beside it and a rename,
// so that a reader never sees half a file. CliError k_exit_device when it cannot.
void write_file_atomically(const std::string& path, const std::string& bytes);

}  // namespace kestrelctl
