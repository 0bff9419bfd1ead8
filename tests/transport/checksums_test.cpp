// SPDX-License-Identifier: MIT
#include "support/checksums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using kestrel::support::crc32;
using kestrel::support::crc8;

// bytes_of copies each character of the text into a byte vector.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Crc8Case {
    std::vector<std::uint8_t> input;
    std::uint8_t expected;
};

// Empty input and a single zero byte both give 0, which shows the register starts at zero with no
// final inversion.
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

// Without inversion, the empty input and a zero byte both leave the register at 0.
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

// The second argument is the running register. Feeding the first piece's value back in as the
// start for the rest must equal a single pass over the whole.
TEST(Checksums, RunningValueContinuesAcrossPieces) {
    const auto whole = bytes_of("The quick brown fox jumps over the lazy dog");
    const std::span<const std::uint8_t> all(whole);
    EXPECT_EQ(crc32(all.subspan(10), crc32(all.first(10))), crc32(all));
    EXPECT_EQ(crc8(all.subspan(7), crc8(all.first(7))), crc8(all));
}

// The sliced loop takes eight bytes at a time and the rest one by one, and
// from 128 bytes on a folding loop takes 64 and then 16 at a time where the
// processor can: every length and starting offset around those steps must
// give the bitwise value.
TEST(Checksums, Crc32OfEveryLengthAndOffsetMatchesTheBitwiseDefinition) {
    // 300 patterned bytes are used. Offsets 0 to 16 shift the start across any 8- or 16-byte
    // alignment, and lengths up to 300 − offset cross the 8-, 16-, 64- and 128-byte steps. The
    // reference is the reflected polynomial 0xEDB88320 from a zero register, one bit at a time.
    // ASSERT stops at the first mismatch.
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 167 + 13);
    const auto bitwise = [](std::span<const std::uint8_t> bytes) {
        std::uint32_t value = 0;
        for (std::uint8_t byte : bytes) {
            value ^= byte;
            for (int bit = 0; bit < 8; ++bit) value = (value & 1U) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        return value;
    };
    const std::span<const std::uint8_t> all(data);
    for (std::size_t offset = 0; offset < 17; ++offset)
        for (std::size_t length = 0; offset + length <= all.size(); ++length)
            ASSERT_EQ(crc32(all.subspan(offset, length)), bitwise(all.subspan(offset, length)))
                << "offset " << offset << " length " << length;
}

// A running register enters the folding loop too.
TEST(Checksums, Crc32ContinuesFromAnyRegisterOverLongPieces) {
    // The data is 100 KiB plus 7 bytes. Each split leaves a long remainder that starts from a
    // nonzero register. The byte-by-byte chain must give the same value as one call over all the
    // data.
    std::vector<std::uint8_t> data(100 * 1024 + 7);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    const std::span<const std::uint8_t> all(data);
    for (const std::size_t split : {std::size_t{1}, std::size_t{200}, std::size_t{1188}, data.size() / 2})
        EXPECT_EQ(crc32(all.subspan(split), crc32(all.first(split))), crc32(all)) << "split at " << split;
    std::uint32_t bytewise = 0;
    for (std::uint8_t byte : data) bytewise = crc32(std::span(&byte, 1), bytewise);
    EXPECT_EQ(crc32(all), bytewise);
}

// crc32_combine takes the two values and the length of the second piece. The splits at 0 and 5000
// make one piece empty.
TEST(Checksums, CombiningTwoCrcsGivesTheCrcOfBothPieces) {
    std::vector<std::uint8_t> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    const std::span<const std::uint8_t> all(data);
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1188}, std::size_t{4999},
                              std::size_t{5000}}) {
        const auto a = all.first(split), b = all.subspan(split);
        EXPECT_EQ(kestrel::support::crc32_combine(crc32(a), crc32(b), b.size()), crc32(all)) << "split at " << split;
    }
}

// The data is 10540 bytes. With pieces of 4096, the joiner sees 4096, 4096 and then 2348. A piece
// size equal to the whole data gives a single append.
TEST(Checksums, AJoinerOfEqualPiecesAndAShortLastOneGivesTheCrcOfTheWhole) {
    std::vector<std::uint8_t> data(10 * 1024 + 300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 3);
    const std::span<const std::uint8_t> all(data);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1024}, std::size_t{4096}, data.size()}) {
        kestrel::support::Crc32Joiner joiner;
        for (std::size_t offset = 0; offset < all.size(); offset += piece) {
            const auto part = all.subspan(offset, std::min(piece, all.size() - offset));
            joiner.append(crc32(part), part.size());
        }
        EXPECT_EQ(joiner.value(), crc32(all)) << "pieces of " << piece;
    }
}

}  // namespace
