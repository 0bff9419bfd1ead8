// SPDX-License-Identifier: MIT
#pragma once

// The older firmware update of a Kestrel programmer: the image is staged in
// the programmer's reserved flash, checked there against the host's CRC, and
// installed by the programmer, which then restarts on it.

#include <string>

#include "device/firmware_requests.h"
#include "firmware/update_progress.h"
#include "link/link_protocol.h"

namespace kestrel::firmware {

// True when the programmer came back on the new firmware. `sleep` makes the
// programmer's copy time (tests pass one that does not wait).
bool update_kestrel_programmer(link::Link& link, const std::string& file_path, UpdateProgress& progress,
                               device::firmware_requests::Sleep sleep);

}  // namespace kestrel::firmware
