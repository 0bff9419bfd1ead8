// SPDX-License-Identifier: MIT
#include "firmware/meridian_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

using namespace kestrel::firmware::meridian;
using Bytes = std::vector<std::uint8_t>;

TEST(MeridianTables, BothSubstitutionsArePermutations) {
    ByteTable identity{};
    std::iota(identity.begin(), identity.end(), std::uint8_t{0});
    EXPECT_TRUE(std::is_permutation(k_request_substitution.begin(), k_request_substitution.end(), identity.begin()));
    EXPECT_TRUE(std::is_permutation(k_reply_substitution.begin(), k_reply_substitution.end(), identity.begin()));
}

// Values worked out by hand from the committed tables: they pin the order of
// substitution, key and additive step, which a round trip alone would not.
TEST(MeridianTables, KnownScrambling) {
    const std::uint32_t r = 0x12345A78;  // key 0x5A
    EXPECT_EQ(scramble_body(Bytes{0x00, 0xAA, 0x00}, r), (Bytes{0x88, 0xAC, 0xC3}))
        << "equal bytes differ by position";
    EXPECT_EQ(scramble_body(Bytes{0x01, 0x01}, 0x0000FF00), (Bytes{0xDA, 0xAF})) << "the position wraps past 255";
    EXPECT_EQ(unscramble_status(0x0F, r), 0);
    EXPECT_EQ(unscramble_status(0x00, r), 0xC4);
}

TEST(MeridianTables, OnlyTheSecondByteOfTheRandomValueKeys) {
    const Bytes body{1, 2, 3, 4, 5};
    EXPECT_EQ(scramble_body(body, 0x00004400), scramble_body(body, 0xFFEE44DD));
    EXPECT_NE(scramble_body(body, 0x00004400), scramble_body(body, 0x00004500));
    EXPECT_EQ(unscramble_status(9, 0x00004400), unscramble_status(9, 0xABCD44EF));
}

TEST(MeridianTables, BodyRoundTripsForEveryKey) {
    // Longer than the additive table, so every key meets the wrap of the position.
    Bytes body(300);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    for (std::uint32_t key = 0; key < 256; ++key) {
        const std::uint32_t r = 0xA5000000 | (key << 8) | 0x3C;
        const Bytes wire = scramble_body(body, r);
        ASSERT_EQ(unscramble_body(wire, r), body) << "key " << key;
    }
    EXPECT_TRUE(scramble_body({}, 0x100).empty());
}

TEST(MeridianTables, StatusRoundTripsForEveryKeyAndValue) {
    for (std::uint32_t key = 0; key < 256; ++key) {
        for (unsigned status = 0; status < 256; ++status) {
            const std::uint32_t r = key << 8;
            ASSERT_EQ(unscramble_status(scramble_status(static_cast<std::uint8_t>(status), r), r), status)
                << "key " << key;
        }
    }
}

}  // namespace
