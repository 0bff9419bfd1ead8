// SPDX-License-Identifier: MIT
#pragma once

// What identification hands over when a firmware file is newer than the
// hardware: the Meridian framework path of current hardware, or the older
// sequence (tried a second time after a reset, then given up on for the
// rest of the process). Process-wide, used under the API lock.

#include "link/identification.h"

namespace kestrel::firmware {

// Makes identification update the hardware it finds out of date.
void install_firmware_update(link::identification::Identification& identification);

// A section update failed part-way during the last connect (the connect
// export reports it and clears it).
bool update_occurred();
void clear_update_occurred();

// The older sequence failed twice; no further update is tried in this process.
bool failed_before();

// Load-time state (tests only); `wait_for_copies` false skips the
// programmer's copy time of the older sequence.
void reset_firmware_update_for_testing(bool wait_for_copies = true);

}  // namespace kestrel::firmware
