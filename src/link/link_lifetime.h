// SPDX-License-Identifier: MIT
#pragma once

namespace kestrel::link {

// Library load: the process-wide transports below the links (the Ethernet
// socket with its block number and local binding).
void start_up_links();

// Library unload: releases the socket and the serial port.
void shut_down_links();

}  // namespace kestrel::link
