// SPDX-License-Identifier: MIT
#include "support/checksums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using kestrel::support::crc32;
using kestrel::support::crc8;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Crc8Case {
    std::vector<std::uint8_t> input;
    std::uint8_t expected;
};

TEST(Checksums, Crc8KnownVectors) {
    const Crc8Case cases[] = {
        {{}, 0x00},
        {{0x00}, 0x00},
        {{0x01}, 0x07},
        {{0xFF}, 0xF3},
        {bytes_of("123456789"), 0xF4},  // the catalogued check value of CRC-8/SMBUS
        {bytes_of("The quick brown fox jumps over the lazy dog"), 0xC1},
    };
    for (const auto& c : cases) EXPECT_EQ(crc8(c.input), c.expected) << ::testing::PrintToString(c.input);
}

struct Crc32Case {
    std::vector<std::uint8_t> input;
    std::uint32_t expected;
};

TEST(Checksums, Crc32KnownVectorsWithoutInversion) {
    const Crc32Case cases[] = {
        {{}, 0x00000000U},
        {{0x00}, 0x00000000U},  // a zero register stays zero over zero bytes: no inversion
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xDEBB20E3U},
        {bytes_of("123456789"), 0x2DFD2D88U},
        {bytes_of("The quick brown fox jumps over the lazy dog"), 0xB9C60808U},
    };
    for (const auto& c : cases) EXPECT_EQ(crc32(c.input), c.expected) << ::testing::PrintToString(c.input);
}

TEST(Checksums, RunningValueContinuesAcrossPieces) {
    const auto whole = bytes_of("The quick brown fox jumps over the lazy dog");
    const std::span<const std::uint8_t> all(whole);
    EXPECT_EQ(crc32(all.subspan(10), crc32(all.first(10))), crc32(all));
    EXPECT_EQ(crc8(all.subspan(7), crc8(all.first(7))), crc8(all));
}

}  // namespace
