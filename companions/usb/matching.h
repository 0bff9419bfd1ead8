// SPDX-License-Identifier: MIT
#pragma once

#include <libusb.h>

#include <vector>

#include "wdu.h"

namespace kxusb {

// True when one table entry accepts the device: every non-zero field must
// equal the device's; the interface fields must fit one alternate setting of
// the configuration (a device without a readable configuration fits only
// entries that leave them 0).
bool matches_any(const std::vector<WDU_MATCH_TABLE>& tables, const libusb_device_descriptor& device,
                 const libusb_config_descriptor* config);

}  // namespace kxusb
