// SPDX-License-Identifier: MIT
#include "screen.h"

#include <algorithm>

#include "screen_font.h"

namespace kestrel::sim::screen {

namespace {

// Two pixels take three bytes, so one row of 480 pixels packs into 720 bytes.
constexpr std::size_t k_row_bytes = k_width / 2 * 3;

bool inside(int x, int y) { return x >= 0 && x < k_width && y >= 0 && y < k_height; }

std::size_t index(int x, int y) { return static_cast<std::size_t>(y) * k_width + static_cast<std::size_t>(x); }

// Only the low four bits of each channel survive: a channel of 0x1A packs as 0xA.
char nibbles(std::uint8_t high, std::uint8_t low) { return static_cast<char>((high & 0x0F) << 4 | (low & 0x0F)); }

}  // namespace

Screen::Screen(Colour background) : pixels_(static_cast<std::size_t>(k_width) * k_height, background) {}

// Reads outside the screen give the default colour, all channels zero.
Colour Screen::at(int x, int y) const { return inside(x, y) ? pixels_[index(x, y)] : Colour{}; }

void Screen::set(int x, int y, Colour colour) {
    if (inside(x, y)) pixels_[index(x, y)] = colour;
}

void Screen::fill(int x, int y, int width, int height, Colour colour) {
    // The rectangle is clipped to the screen; negative sizes or one wholly off-screen leave an
    // empty range.
    const int left = std::max(x, 0), right = std::min(x + width, k_width);
    const int top = std::max(y, 0), bottom = std::min(y + height, k_height);
    for (int row = top; row < bottom; ++row)
        std::fill(pixels_.begin() + static_cast<std::ptrdiff_t>(index(left, row)),
                  pixels_.begin() + static_cast<std::ptrdiff_t>(index(std::max(left, right), row)), colour);
}

// Each lit font pixel becomes a scale-by-scale fill, so glyphs partly off screen are clipped pixel
// by pixel.
void Screen::text(int x, int y, std::string_view text, int scale, Colour colour) {
    for (char c : text) {
        const font::Glyph& rows = font::glyph(c);
        for (int row = 0; row < font::k_glyph_height; ++row)
            for (int column = 0; column < font::k_glyph_width; ++column)
                if (rows[static_cast<std::size_t>(row)] >> (font::k_glyph_width - 1 - column) & 1)
                    fill(x + column * scale, y + row * scale, scale, scale, colour);
        x += font::k_glyph_advance * scale;
    }
}

int text_width(std::string_view text, int scale) {
    if (text.empty()) return 0;
    // The trailing gap after the last glyph is not counted: "AB" at scale 2 takes (2 * 6 - 1) * 2
    // = 22 pixels.
    return (static_cast<int>(text.size()) * font::k_glyph_advance - (font::k_glyph_advance - font::k_glyph_width)) * scale;
}

int text_height(int scale) { return font::k_glyph_height * scale; }

std::string packed(const Screen& screen) {
    std::string bytes(k_packed_bytes, '\0');
    for (int r = 0; r < k_height; ++r) {
        for (int p = 0; p < k_width / 2; ++p) {
            const Colour left = screen.at(2 * p, r);
            const Colour right = screen.at(2 * p + 1, r);
            // Row 0, pair 0 lands at 195840 - 3 = 195837, and the last pair of the last row at 0,
            // so memory runs backwards from the screen's order.
            const std::size_t k = k_packed_bytes - 3 - (static_cast<std::size_t>(r) * k_row_bytes + static_cast<std::size_t>(p) * 3);
            bytes[k] = nibbles(right.blue, right.green);
            bytes[k + 1] = nibbles(right.red, left.blue);
            bytes[k + 2] = nibbles(left.green, left.red);
        }
    }
    return bytes;
}

}  // namespace kestrel::sim::screen
