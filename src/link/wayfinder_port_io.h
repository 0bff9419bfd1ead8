// SPDX-License-Identifier: MIT
#pragma once

// The port manager's implementation of the Wayfinder link's port I/O: it
// follows the port class of the open probe, so the link protocol never needs
// to know which carrier is underneath.

namespace kestrel::link::ports {

// Installs the class-following port as the link's Wayfinder port (idempotent).
void install_class_wayfinder_port();
// Drops any reply the port still holds and puts the link's stand-in back.
void reset_class_wayfinder_port();

}  // namespace kestrel::link::ports
