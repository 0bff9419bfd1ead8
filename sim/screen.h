// SPDX-License-Identifier: MIT
#pragma once

// The programmer's screen: 480 x 272 pixels of 12-bit colour, drawn into
// here and sent to the host as the display's packed memory: two pixels in
// three bytes, nibble by nibble, the last row and the last pixel pair first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim::screen {

inline constexpr int k_width = 480;
inline constexpr int k_height = 272;
inline constexpr std::size_t k_packed_bytes = k_width / 2 * k_height * 3;

// Each channel 0 to 15.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Colour&) const = default;
};

class Screen {
public:
    explicit Screen(Colour background);

    // (0, 0) is the top left pixel. Drawing outside the screen is clipped.
    Colour at(int x, int y) const;
    void set(int x, int y, Colour colour);
    void fill(int x, int y, int width, int height, Colour colour);
    // Text in the screen font, each font pixel `scale` screen pixels square,
    // its top left corner at (x, y).
    void text(int x, int y, std::string_view text, int scale, Colour colour);

private:
    std::vector<Colour> pixels_;
};

// What a line of text takes across at this scale.
int text_width(std::string_view text, int scale);
int text_height(int scale);

// The screen as the display memory holds it: for row r and pixel pair p,
// three bytes b0 b1 b2 at 195837 - 720 r - 3 p; b2 = green:red of pixel 2p,
// b1 = red of 2p+1 : blue of 2p, b0 = blue:green of 2p+1 (high:low nibble).
std::string packed(const Screen& screen);

}  // namespace kestrel::sim::screen
