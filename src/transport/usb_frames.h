// SPDX-License-Identifier: MIT
#pragma once

// How command and reply blocks travel on a USB programmer's bulk pipes: the
// standard frames (a 256-byte or a 1280-byte transfer with a marker and the
// payload length) and, on newer firmware, the meridian frames (a 32-byte
// header with a sequence number, then the payload in one transfer). Pure
// byte work: the transport does the transfers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::transport::usb {

inline constexpr std::size_t k_short_frame_bytes = 256;
inline constexpr std::size_t k_long_frame_bytes = 1280;
inline constexpr std::size_t k_frame_header_bytes = 4;
inline constexpr std::size_t k_max_short_payload = k_short_frame_bytes - k_frame_header_bytes;  // 252
inline constexpr std::size_t k_max_long_payload = k_long_frame_bytes - k_frame_header_bytes;    // 1276
inline constexpr std::size_t k_meridian_header_bytes = 32;
inline constexpr std::size_t k_max_meridian_reply = 16384;

// Firmware versions (the device descriptor's release number) that change the framing.
bool uses_alternate_markers(std::uint16_t firmware);   // 2320..2361
bool meridian_framework_capable(std::uint16_t firmware);  // 2320 <= v < 2362
bool uses_meridian_frames(std::uint16_t firmware);       // 2323 <= v < 2362

// A host-to-device standard frame of 256 or 1280 bytes; a payload above 1276
// bytes is cut to 1276.
std::vector<std::uint8_t> standard_frame(std::span<const std::uint8_t> payload, std::uint16_t firmware);

// What the first 256 bytes of a standard reply say.
enum class ReplyStart { complete, more_follows, not_a_reply };
ReplyStart standard_reply_start(std::span<const std::uint8_t> first_read);

// The payload of a whole standard reply (256 or 1280 bytes); nothing when the
// length field reaches past what was read.
std::optional<std::span<const std::uint8_t>> standard_reply_payload(std::span<const std::uint8_t> reply);

// A host-to-device meridian frame: 32-byte header, the payload, and one zero
// byte when the size would otherwise be a multiple of 64.
std::vector<std::uint8_t> meridian_frame(std::span<const std::uint8_t> payload, std::uint32_t sequence);

// The payload of a meridian reply; nothing when fewer than 32 bytes came,
// the first byte is not 0xB1, or the length field reaches past what came.
std::optional<std::span<const std::uint8_t>> meridian_reply_payload(std::span<const std::uint8_t> reply);

}  // namespace kestrel::transport::usb
