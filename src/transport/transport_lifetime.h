// SPDX-License-Identifier: MIT
#pragma once

namespace kestrel::transport {

// Library load: the Ethernet socket with its block number and local binding.
void start_up_transports();

// Library unload: releases the socket and the serial port.
void shut_down_transports();

}  // namespace kestrel::transport
