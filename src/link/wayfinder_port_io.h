// SPDX-License-Identifier: MIT
#pragma once

// The port manager's implementation of the Wayfinder link's port I/O: it
// follows the port class of the open probe, so the link protocol never needs
// to know which carrier is underneath.

namespace kestrel::link {
class Link;
}

namespace kestrel::link::ports {

// Attaches the class-following port of the open probe to `link` (one probe
// is open per process, so there is one such port).
void attach_class_wayfinder_port(Link& link);
// Puts the link's "no port" stand-in back.
void detach_class_wayfinder_port(Link& link);
// Drops any reply the port still holds.
void reset_class_wayfinder_port();

}  // namespace kestrel::link::ports
