// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "transport/transports.h"

namespace kestrel::link {

// Library load: the library's transports below the links (the Ethernet
// socket with its block number and local binding, the probe library looked
// for in `companion_folder` first).
void start_up_links(transport::Transports& transports, const std::string& companion_folder);

// Library unload: stops the USB driver, releases the socket, the serial port and the probe library.
void shut_down_links(transport::Transports& transports);

}  // namespace kestrel::link
