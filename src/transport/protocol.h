// SPDX-License-Identifier: MIT
#pragma once

// What every programmer understands on the wire, whichever transport carries
// it: the UDP port, the channel byte in front of each request, the request
// codes of the interface requests, and the largest request any of them takes.
// The simulator keeps its own copy of these on purpose, as an independent check.

#include <cstddef>
#include <cstdint>

namespace kestrel::transport {

inline constexpr std::uint16_t k_programmer_udp_port = 8738;

// Largest request block a programmer accepts on any transport.
inline constexpr std::size_t k_max_request_bytes = 8192;

namespace channel {
inline constexpr std::uint8_t k_interface = 1;
inline constexpr std::uint8_t k_interface_status = 2;
inline constexpr std::uint8_t k_link = 24;       // every link command unless overridden
inline constexpr std::uint8_t k_framework = 26;  // Meridian framework commands
}  // namespace channel

// Request codes of the interface requests, the first byte of each request.
namespace request_code {
inline constexpr std::uint8_t k_reset = 0x03;
inline constexpr std::uint8_t k_status_0x05 = 0x05;
inline constexpr std::uint8_t k_write_memory = 0x07;
inline constexpr std::uint8_t k_mac_address = 0x0A;
inline constexpr std::uint8_t k_identification = 0x0B;
inline constexpr std::uint8_t k_first_duration = 0x10;
inline constexpr std::uint8_t k_second_duration = 0x11;
inline constexpr std::uint8_t k_name = 0x16;
inline constexpr std::uint8_t k_first_contact = 0x18;
inline constexpr std::uint8_t k_firmware_version = 0x1D;  // on the interface channel
inline constexpr std::uint8_t k_shift_speed = 0x1D;       // the same code on the status channel
inline constexpr std::uint8_t k_text_0x1e = 0x1E;
inline constexpr std::uint8_t k_text_0x1f = 0x1F;
inline constexpr std::uint8_t k_device_information = 0x20;
inline constexpr std::uint8_t k_operation_indicator = 0x23;
inline constexpr std::uint8_t k_transfer_indicator = 0x24;
inline constexpr std::uint8_t k_read_memory = 0x28;
inline constexpr std::uint8_t k_memory_pair = 0x29;
inline constexpr std::uint8_t k_format_card = 0x2A;
inline constexpr std::uint8_t k_card_information = 0x2B;
inline constexpr std::uint8_t k_used_internal = 0x2C;
inline constexpr std::uint8_t k_used_external = 0x2D;
inline constexpr std::uint8_t k_text_0x2f = 0x2F;
inline constexpr std::uint8_t k_status_0x30 = 0x30;
inline constexpr std::uint8_t k_update_begin = 0x3C;
inline constexpr std::uint8_t k_update_end = 0x3D;
}  // namespace request_code

}  // namespace kestrel::transport
