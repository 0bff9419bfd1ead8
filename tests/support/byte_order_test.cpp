// SPDX-License-Identifier: MIT
#include "support/byte_order.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kestrel::support;

// Four known bytes for a compile-time check. read_be16 at offset 1 must put 0x34 in the high byte
// and 0x56 in the low one to give 0x3456, and the static_assert only compiles if read_be16 can run
// in a constant expression.
constexpr std::array<std::uint8_t, 4> k_sample{0x12, 0x34, 0x56, 0x78};
static_assert(read_be16(k_sample, 1) == 0x3456, "usable in constant expressions");

// Each case gives what the checked reads must return at its offset, with nullopt where fewer bytes
// remain than the read needs. With four bytes at offset 2, two remain, so the 16-bit read yields
// 0x5678 and the 32-bit read, needing four, yields nothing.
TEST(ByteOrder, ReadsHighByteFirstAndRefusesToRunPastTheEnd) {
    struct Case {
        const char* why;
        std::vector<std::uint8_t> bytes;
        std::size_t offset;
        std::optional<std::uint16_t> word;
        std::optional<std::uint32_t> long_word;
    };
    const std::vector<std::uint8_t> four{0x12, 0x34, 0x56, 0x78};
    // The wrap-round case puts the offset two below the largest size_t. There offset plus 2
    // overflows to 0 and offset plus 4 to 2, yet both reads must still report nothing.
    const Case cases[] = {
        {"at the start", four, 0, 0x1234, 0x12345678},
        {"all bits set stays unsigned", {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFF, 0xFFFFFFFFu},
        {"high bit of each byte", {0x00, 0x80, 0x01, 0xFF, 0x7F}, 1, 0x8001, 0x8001FF7F},
        {"word ends exactly at the end", four, 2, 0x5678, std::nullopt},
        {"one byte left", four, 3, std::nullopt, std::nullopt},
        {"offset at the end", four, 4, std::nullopt, std::nullopt},
        {"offset past the end", four, 5, std::nullopt, std::nullopt},
        {"offset that would wrap round", four, std::numeric_limits<std::size_t>::max() - 1, std::nullopt,
         std::nullopt},
        {"no bytes at all", {}, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(read_be16_checked(c.bytes, c.offset), c.word);
        EXPECT_EQ(read_be32_checked(c.bytes, c.offset), c.long_word);
        // The unchecked reads are only called where the checked ones succeed, and there they must
        // give the same value.
        if (c.word) {
            EXPECT_EQ(read_be16(c.bytes, c.offset), *c.word);
        }
        if (c.long_word) {
            EXPECT_EQ(read_be32(c.bytes, c.offset), *c.long_word);
        }
    }
}

TEST(ByteOrder, WritesAndAppendsHighByteFirst) {
    // Each result starts with a byte that was there before: appending keeps
    // it, and writing at offset 1 must leave it alone.
    struct Case {
        std::uint32_t value;
        bool sixteen_bits;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {0x0000, true, {0xAA, 0x00, 0x00}},
        {0x1234, true, {0xAA, 0x12, 0x34}},
        {0xFFFF, true, {0xAA, 0xFF, 0xFF}},
        {0x00000001, false, {0xAA, 0x00, 0x00, 0x00, 0x01}},
        {0x12345678, false, {0xAA, 0x12, 0x34, 0x56, 0x78}},
        {0xFFFFFFFF, false, {0xAA, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value));
        std::vector<std::uint8_t> appended{0xAA};
        // The buffer starts at its final size, all 0xAA, so the write at offset 1 must change
        // exactly the value's bytes, while the appended vector grows from its single 0xAA.
        std::vector<std::uint8_t> buffer(c.expected.size(), 0xAA);
        if (c.sixteen_bits) {
            append_be16(appended, static_cast<std::uint16_t>(c.value));
            write_be16(buffer, 1, static_cast<std::uint16_t>(c.value));
        } else {
            append_be32(appended, c.value);
            write_be32(buffer, 1, c.value);
        }
        EXPECT_EQ(appended, c.expected);
        EXPECT_EQ(buffer, c.expected);
    }
}

}  // namespace
