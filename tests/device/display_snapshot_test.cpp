// SPDX-License-Identifier: MIT
// The programmer's packed screen as a bitmap: the header a viewer needs, and
// every pixel where the packing puts it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/display_snapshot.h"

namespace {

using namespace kestrel::device::display;

// Reads `count` bytes at `at` as a little-endian number, folding from the highest byte down.
std::uint32_t le(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

struct Pixel {
    std::uint8_t blue, green, red;
    bool operator==(const Pixel&) const = default;
};

// Picture row r from the top, column x, read from a bottom-up bitmap.
Pixel pixel_at(const std::string& bitmap, int r, int x) {
    // The 54-byte header comes first. Each row is 480 × 3 = 1440 bytes with no padding, and row r
    // from the top is stored at 271 − r, because the bitmap runs bottom-up.
    const std::size_t at = 54 + static_cast<std::size_t>(271 - r) * 1440 + 3 * static_cast<std::size_t>(x);
    return {static_cast<std::uint8_t>(bitmap[at]), static_cast<std::uint8_t>(bitmap[at + 1]),
            static_cast<std::uint8_t>(bitmap[at + 2])};
}

TEST(DisplaySnapshot, EveryPixelComesFromWhereThePackingPutsIt) {
    std::vector<std::uint8_t> packed(k_packed_bytes);
    // A pattern that keeps neighbouring bytes distinct, so a misplaced nibble shows up.
    for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto bitmap = bitmap_from_packed(packed);
    ASSERT_TRUE(bitmap);
    // 54 + 480 × 272 × 3 = 391734 bytes.
    ASSERT_EQ(bitmap->size(), 54u + 480u * 272u * 3u);
    EXPECT_EQ(bitmap->substr(0, 2), "BM");
    EXPECT_EQ(le(*bitmap, 2, 4), bitmap->size());
    EXPECT_EQ(le(*bitmap, 10, 4), 54u);
    EXPECT_EQ(le(*bitmap, 18, 4), 480u);
    EXPECT_EQ(le(*bitmap, 22, 4), 272u);
    EXPECT_EQ(le(*bitmap, 28, 2), 24u);

    for (int r = 0; r < 272; ++r) {
        for (int p = 0; p < 240; ++p) {
            // The packed bytes are walked backwards, three bytes per pixel pair and 720 per row.
            // Row 0 pair 0 starts at 195837; row 271 pair 239 starts at 195837 − 195120 − 717 = 0.
            const std::size_t k = 195837 - 720 * static_cast<std::size_t>(r) - 3 * static_cast<std::size_t>(p);
            const std::uint8_t b0 = packed[k], b1 = packed[k + 1], b2 = packed[k + 2];
            // Each colour is a 4-bit nibble moved to the high half of its byte: b × 16 keeps the
            // low nibble, and b & 0xF0 keeps the high one.
            const Pixel even{static_cast<std::uint8_t>(b1 * 16), static_cast<std::uint8_t>(b2 & 0xF0),
                             static_cast<std::uint8_t>(b2 * 16)};
            const Pixel odd{static_cast<std::uint8_t>(b0 & 0xF0), static_cast<std::uint8_t>(b0 * 16),
                            static_cast<std::uint8_t>(b1 & 0xF0)};
            ASSERT_EQ(pixel_at(*bitmap, r, 2 * p), even) << "row " << r << " pair " << p;
            ASSERT_EQ(pixel_at(*bitmap, r, 2 * p + 1), odd) << "row " << r << " pair " << p;
        }
    }
}

TEST(DisplaySnapshot, AnyOtherSizeGivesNoPicture) {
    // Only exactly k_packed_bytes gives a picture; one byte more or less gives none.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, k_packed_bytes - 1, k_packed_bytes + 1})
        EXPECT_FALSE(bitmap_from_packed(std::vector<std::uint8_t>(size, 0x5A))) << size;
}

}  // namespace
