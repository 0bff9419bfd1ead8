// SPDX-License-Identifier: MIT
#include "firmware/meridian_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "firmware/meridian_tables.h"

namespace {

using namespace kestrel::firmware::meridian;
using Bytes = std::vector<std::uint8_t>;

// Fixed base for the stub generator: the nth draw returns `k_random + (n - 1)`, so the first draw
// returns 0x11225A44 exactly.
constexpr std::uint32_t k_random = 0x11225A44;

class MeridianCommands : public ::testing::Test {
protected:
    // The builder takes its random values from this lambda, which counts each call in `draws_` so
    // tests can predict the next value and detect whether a draw happened.
    CommandBuilder builder_{[this]() -> std::optional<std::uint32_t> {
        ++draws_;
        return k_random + static_cast<std::uint32_t>(draws_ - 1);
    }};
    int draws_ = 0;
};

TEST(MeridianSectionCodes, MapTheSections) {
    // Sections 1, 2 and 4 map to code 0. The cases below depend on this: erase on section 5 starts
    // its body with 1, write on section 3 with 5, and the CRC record on section 6 with 2.
    const std::pair<int, std::uint8_t> cases[] = {{1, 0}, {2, 0}, {3, 5}, {4, 0}, {5, 1}, {6, 2}};
    for (const auto& [section, code] : cases) EXPECT_EQ(section_code(section), code) << "section " << section;
}

TEST_F(MeridianCommands, LayOutPrefixCodeRandomValueAndBody) {
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        std::string name;
        std::function<std::optional<Request>()> build;
        std::uint8_t code;
        Bytes body;
    };
    // Multi-byte numbers in each body are big-endian. For example, 0xF8000 becomes 00 0F 80 00,
    // and the write body holds the section code, the length 8 as four bytes, the address, and then
    // the data.
    const Case cases[] = {
        {"begin", [&] { return builder_.begin(); }, 173, {0xAA}},
        {"begin logic 1", [&] { return builder_.begin(1); }, 173, {0xAA, 5}},
        {"begin logic 2", [&] { return builder_.begin(2); }, 173, {0xAA, 6}},
        {"begin other logic", [&] { return builder_.begin(3); }, 173, {0xAA, 0}},
        {"end", [&] { return builder_.end(); }, 174, {0xAA}},
        {"erase", [&] { return builder_.erase_sector(1, 0xF8000); }, 172, {0, 0x00, 0x0F, 0x80, 0x00}},
        {"erase section 5", [&] { return builder_.erase_sector(5, 1); }, 172, {1, 0, 0, 0, 1}},
        {"blank check", [&] { return builder_.blank_check(0x70000, 0x88000); }, 170,
         {0, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x80, 0x00}},
        {"write", [&] { return builder_.write_data(3, 0x60000, eight); }, 171,
         {5, 0, 0, 0, 8, 0x00, 0x06, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"crc record", [&] { return builder_.crc_record(6, 0x1234, 0xDEADBEEF); }, 179,
         {2, 0, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Computed before `build()`, since each build draws once; `draws_` still holds the count
        // of earlier draws.
        const std::uint32_t r = k_random + static_cast<std::uint32_t>(draws_);
        const std::optional<Request> request = c.build();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->random_value, r) << "a fresh random value per command";
        // Fixed header: 7, the command code, then the random value big-endian, e.g. 11 22 5A 44
        // for the first draw.
        const Bytes head{7, c.code, static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                         static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
        ASSERT_EQ(request->bytes.size(), head.size() + c.body.size());
        EXPECT_EQ(Bytes(request->bytes.begin(), request->bytes.begin() + 6), head);
        const Bytes wire(request->bytes.begin() + 6, request->bytes.end());
        // The body after the six header bytes must be scrambled with this command's own random
        // value, and must unscramble back to the plain body.
        EXPECT_EQ(wire, scramble_body(c.body, r));
        EXPECT_EQ(unscramble_body(wire, r), c.body);
    }
}

// Data shorter than eight bytes is refused before any random value is drawn, so `draws_` stays 0.
// Exactly eight bytes is accepted.
TEST_F(MeridianCommands, ShortWritesAreRefusedWithoutDrawingARandomValue) {
    for (std::size_t n : {0u, 1u, 7u}) {
        const Bytes data(n, 0x42);
        EXPECT_FALSE(builder_.write_data(1, 0x60000, data)) << n << " bytes";
    }
    EXPECT_EQ(draws_, 0);
    EXPECT_TRUE(builder_.write_data(1, 0x60000, Bytes(8, 0x42)));
}

TEST(MeridianCommandsWithoutRandom, BuildNothing) {
    // A generator that yields no value makes every command builder return an empty result.
    const CommandBuilder builder([] { return std::optional<std::uint32_t>{}; });
    EXPECT_FALSE(builder.begin());
    EXPECT_FALSE(builder.end());
    EXPECT_FALSE(builder.erase_sector(1, 0));
    EXPECT_FALSE(builder.blank_check(1, 0));
    EXPECT_FALSE(builder.write_data(1, 0, Bytes(8)));
    EXPECT_FALSE(builder.crc_record(5, 1, 2));
}

TEST(MeridianCommandsSecureRandom, DrawsChangingValues) {
    // The default constructor uses the system's random source; up to four further draws are
    // compared against the first.
    const CommandBuilder builder;
    const std::optional<Request> first = builder.end();
    ASSERT_TRUE(first);
    bool changed = false;
    // Four equal draws in a row from the system's source would be a broken source.
    for (int i = 0; i < 4 && !changed; ++i) changed = builder.end().value().random_value != first->random_value;
    EXPECT_TRUE(changed);
}

}  // namespace
