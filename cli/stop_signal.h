// SPDX-License-Identifier: MIT
#pragma once

// A run loop that a parent (the station, a shell) ends with SIGTERM or
// SIGINT finishes the run under way, completes its row and stops there,
// instead of dying mid-run and leaving the row for the next opener to mark
// INTERRUPTED.

namespace kestrelctl {

// From now on SIGTERM and SIGINT only ask the loop to stop.
void catch_stop_signals();

// A stop was asked for.
bool stop_requested();

}  // namespace kestrelctl
