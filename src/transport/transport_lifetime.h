// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace kestrel::transport {

// Library load: the Ethernet socket with its block number and local binding,
// and the probe library, looked for in `companion_folder` first.
void start_up_transports(const std::string& companion_folder);

// Library unload: releases the socket, the serial port and the probe library.
void shut_down_transports();

}  // namespace kestrel::transport
