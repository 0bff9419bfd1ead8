// SPDX-License-Identifier: MIT
#pragma once

#include "wdu.h"

namespace kxusb {

// The driver interface's status for a libusb result (0 or a libusb_error).
DWORD status_from_libusb(int result);

// A fixed text for every status; a generic one for values we never give.
const char* status_text(DWORD status);

}  // namespace kxusb
