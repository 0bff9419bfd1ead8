// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "sdk/session.h"

// The programmer's own debug log, reached through its debug properties while
// the library traces: marked at connect, copied into the trace at disconnect.

namespace kestrel::sdk {

// On a connection just made: writes the host's command line and the
// library version into the programmer's log, traces its open allocations and
// switches its kernel log on. Call only while tracing.
void mark_connect_in_device_log(Session& session);

// Copies the programmer's log and allocation counters into the trace between
// banner lines, then clears its log. Call only while tracing.
void dump_device_log(Session& session);

}  // namespace kestrel::sdk
