// SPDX-License-Identifier: MIT
#pragma once

// What the programmer's screen shows, as a Windows bitmap: the programmer
// sends its 480 x 272 screen packed two pixels to three bytes, four bits a
// colour, and the host unpacks it into a picture any image viewer opens.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrel::device::display {

inline constexpr int k_width = 480;
inline constexpr int k_height = 272;
inline constexpr std::size_t k_packed_bytes = 240 * 272 * 3;

// A 24-bit bitmap file, rows bottom-up; nothing unless `packed` is exactly
// k_packed_bytes long.
std::optional<std::string> bitmap_from_packed(std::span<const std::uint8_t> packed);

}  // namespace kestrel::device::display
