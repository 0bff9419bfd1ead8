// SPDX-License-Identifier: MIT
#pragma once

// The programmer's screen font: 5 x 7 pixel capitals, digits and a few
// marks, drawn scaled. Small letters are drawn as capitals, except the x of
// hexadecimal numbers; anything else is drawn as a question mark.

#include <array>
#include <cstdint>

namespace kestrel::sim::font {

inline constexpr int k_glyph_width = 5;
inline constexpr int k_glyph_height = 7;
inline constexpr int k_glyph_advance = 6;  // one empty column between glyphs

// Seven rows, top first; bit 4 of a row is its leftmost pixel.
using Glyph = std::array<std::uint8_t, k_glyph_height>;

const Glyph& glyph(char c);

}  // namespace kestrel::sim::font
