// SPDX-License-Identifier: MIT
#pragma once

// The port manager's view of the USB transport: Kestrel-class devices by
// kind, and whether enumeration may start the driver at all.

#include "link/port_hardware.h"

namespace kestrel::link {

// Kestrel-class devices as the process's USB transport finds them.
KestrelUsbDevices& usb_transport_devices();

// While set, enumerations leave the USB devices closed and list none.
void set_usb_left_closed(bool left_closed);

}  // namespace kestrel::link
