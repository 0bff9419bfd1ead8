// SPDX-License-Identifier: MIT
#include "device/display_snapshot.h"

namespace kestrel::device::display {

namespace {

constexpr std::size_t k_header_bytes = 14 + 40;
constexpr std::size_t k_row_bytes = k_width * 3;  // a multiple of 4: no row padding

void put_le(std::string& out, std::size_t offset, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::string bitmap_header() {
    std::string header(k_header_bytes, '\0');
    header[0] = 'B';
    header[1] = 'M';
    put_le(header, 2, static_cast<std::uint32_t>(k_header_bytes + k_row_bytes * k_height), 4);
    put_le(header, 10, k_header_bytes, 4);    // where the pixels start
    put_le(header, 14, 40, 4);                // the information header's size
    put_le(header, 18, k_width, 4);
    put_le(header, 22, k_height, 4);          // positive: the last row is stored first
    put_le(header, 26, 1, 2);                 // planes
    put_le(header, 28, 24, 2);                // bits per pixel
    put_le(header, 34, static_cast<std::uint32_t>(k_row_bytes * k_height), 4);
    put_le(header, 38, 2835, 4);              // 72 dots per inch, both ways
    put_le(header, 42, 2835, 4);
    return header;
}

// Blue, green, red, as a bitmap stores them.
void put_pixel(std::string& out, std::size_t offset, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    out[offset] = static_cast<char>(blue);
    out[offset + 1] = static_cast<char>(green);
    out[offset + 2] = static_cast<char>(red);
}

}  // namespace

std::optional<std::string> bitmap_from_packed(std::span<const std::uint8_t> packed) {
    if (packed.size() != k_packed_bytes) return std::nullopt;
    std::string bitmap = bitmap_header();
    bitmap.resize(k_header_bytes + k_row_bytes * k_height);
    // The programmer sends its screen from the last byte backwards: picture
    // row r (from the top), pixel pair p, starts 720 r + 3 p bytes before the end.
    for (int r = 0; r < k_height; ++r) {
        const std::size_t row = k_header_bytes + k_row_bytes * static_cast<std::size_t>(k_height - 1 - r);
        for (int p = 0; p < k_width / 2; ++p) {
            const std::size_t k = k_packed_bytes - 3 - 720 * static_cast<std::size_t>(r) - 3 * static_cast<std::size_t>(p);
            const std::uint8_t b0 = packed[k], b1 = packed[k + 1], b2 = packed[k + 2];
            const std::size_t left = row + 6 * static_cast<std::size_t>(p);
            put_pixel(bitmap, left, static_cast<std::uint8_t>(b1 << 4), b2 & 0xF0, static_cast<std::uint8_t>(b2 << 4));
            put_pixel(bitmap, left + 3, b0 & 0xF0, static_cast<std::uint8_t>(b0 << 4), b1 & 0xF0);
        }
    }
    return bitmap;
}

}  // namespace kestrel::device::display
