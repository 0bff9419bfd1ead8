// SPDX-License-Identifier: MIT
// The carrier's own members, for targets that must never reach a transport:
// everything a scripted carrier does not override fails as if no device were
// open. Standing in for the library's carrier unit also keeps sockets and
// serial ports out of the fuzz binaries altogether.
#include "transport/carrier.h"

namespace kestrel::transport {

using support::Fault;
using support::Outcome;

Outcome<> Carrier::exchange(std::span<const std::uint8_t>, std::uint8_t, std::uint32_t, ReplyBuffer& reply) {
    reply.clear();
    return Fault::not_open;
}
void Carrier::send_only(std::span<const std::uint8_t>, std::uint8_t) {}
void Carrier::send_reset_request() {}
Outcome<> Carrier::open_ethernet(std::string_view, std::uint16_t, bool) { return Fault::not_available; }
Outcome<> Carrier::open_usb(int, int) { return Fault::not_available; }
Outcome<> Carrier::open_usb_named(std::string_view) { return Fault::not_available; }
bool Carrier::select_usb_device() { return false; }
Outcome<> Carrier::open_serial(int, std::int64_t, bool) { return Fault::not_available; }
void Carrier::close() {}
Outcome<> Carrier::identify() { return Fault::not_open; }
Outcome<> Carrier::identify_with_time_out(std::uint32_t) { return Fault::not_open; }
bool Carrier::query_presence(std::uint32_t) { return false; }

}  // namespace kestrel::transport
