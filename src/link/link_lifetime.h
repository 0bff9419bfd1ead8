// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace kestrel::link {

// Library load: the process-wide transports below the links (the Ethernet
// socket with its block number and local binding, the probe library looked
// for in `companion_folder` first).
void start_up_links(const std::string& companion_folder);

// Library unload: stops the USB driver, releases the socket, the serial port and the probe library.
void shut_down_links();

}  // namespace kestrel::link
