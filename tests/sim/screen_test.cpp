// SPDX-License-Identifier: MIT
// The programmer's screen as the host receives it: packed display memory
// decoded here the way the host decodes it, independently of the encoder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json_channel.h"
#include "screen.h"

namespace kestrel::sim {
namespace {

using screen::Colour;
using screen::k_height;
using screen::k_width;

// 272 rows of 720 bytes each, that is 240 pixel pairs per row at 3 bytes per pair, 12 bits per
// pixel.
constexpr std::size_t k_whole_screen = 195840;

// The host's reading: row r (0 at the top), pixel pair p, bytes at
// 195837 - 720 r - 3 p; nibbles as the display packs them.
std::vector<Colour> decode(const std::string& bytes) {
    std::vector<Colour> pixels(static_cast<std::size_t>(k_width) * k_height);
    for (std::size_t r = 0; r < 272; ++r) {
        for (std::size_t p = 0; p < 240; ++p) {
            // Row 0 pair 0 reads the last three bytes (195837 to 195839), and row 1 pair 0 starts
            // at 195117. Row 271 pair 239 starts at 195837 - 195120 - 717 = 0, so the buffer is
            // read back to front, each byte once.
            const std::size_t k = 195837 - 720 * r - 3 * p;
            const auto b0 = static_cast<std::uint8_t>(bytes.at(k));
            const auto b1 = static_cast<std::uint8_t>(bytes.at(k + 1));
            const auto b2 = static_cast<std::uint8_t>(bytes.at(k + 2));
            // In a pair, the left pixel takes red and green from b2's low and high nibbles and
            // blue from b1's low nibble. The right pixel takes red from b1's high nibble, and
            // green and blue from b0's low and high nibbles.
            pixels[r * 480 + 2 * p] = Colour{static_cast<std::uint8_t>(b2 & 0x0F), static_cast<std::uint8_t>(b2 >> 4),
                                             static_cast<std::uint8_t>(b1 & 0x0F)};
            pixels[r * 480 + 2 * p + 1] = Colour{static_cast<std::uint8_t>(b1 >> 4), static_cast<std::uint8_t>(b0 & 0x0F),
                                                 static_cast<std::uint8_t>(b0 >> 4)};
        }
    }
    return pixels;
}

// Row-major, y * k_width + x, with no bounds check.
Colour pixel(const std::vector<Colour>& pixels, int x, int y) { return pixels[static_cast<std::size_t>(y) * k_width + x]; }

// The distinct colours in a band of rows.
std::set<std::tuple<int, int, int>> colours_in_rows(const std::vector<Colour>& pixels, int top, int bottom) {
    std::set<std::tuple<int, int, int>> found;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < k_width; ++x) {
            const Colour c = pixel(pixels, x, y);
            found.insert({c.red, c.green, c.blue});
        }
    return found;
}

TEST(ScreenEncoding, EveryPixelComesBackWhereItWasDrawn) {
    // The background {1, 2, 3} equals no mark, so every marked pixel can be told apart from it.
    const Colour background{1, 2, 3};
    screen::Screen screen(background);
    struct Mark {
        int x, y;
        Colour colour;
    };
    // Both pixels of a pair, the four corners, and a channel pattern that
    // would show any nibble landing in another channel.
    const std::vector<Mark> marks = {
        {0, 0, {15, 0, 0}},     {479, 0, {0, 15, 0}},   {0, 271, {0, 0, 15}}, {479, 271, {15, 15, 15}},
        {200, 100, {1, 9, 14}}, {201, 100, {12, 5, 7}}, {333, 57, {4, 11, 6}},
    };
    for (const Mark& m : marks) screen.set(m.x, m.y, m.colour);

    const std::string bytes = screen::packed(screen);
    ASSERT_EQ(bytes.size(), k_whole_screen);
    const std::vector<Colour> pixels = decode(bytes);
    for (const Mark& m : marks) {
        SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
        EXPECT_EQ(pixel(pixels, m.x, m.y), m.colour);
    }
    std::size_t background_pixels = 0;
    // Counting background pixels shows that nothing else was drawn: every pixel but the seven
    // marks must keep it.
    for (const Colour& c : pixels) background_pixels += c == background ? 1 : 0;
    EXPECT_EQ(background_pixels, pixels.size() - marks.size());
}

TEST(ScreenEncoding, DrawingOutsideTheScreenIsClipped) {
    screen::Screen screen(Colour{});
    // This square runs from -10 to 9, so only x and y 0 to 9 land on screen: (9, 9) is filled and
    // (10, 10) keeps the default.
    screen.fill(-10, -10, 20, 20, Colour{15, 15, 15});
    // The fill runs 40 pixels past the right and bottom edges; (479, 271) is the last pixel kept.
    screen.fill(470, 262, 50, 50, Colour{15, 15, 15});
    // Text starting 20 pixels from the right edge and 4 from the bottom must be cut off without
    // changing the packed size.
    screen.text(460, 268, "WIDE TEXT", 4, Colour{15, 15, 15});
    EXPECT_EQ(screen.at(9, 9), (Colour{15, 15, 15}));
    EXPECT_EQ(screen.at(10, 10), Colour{});
    EXPECT_EQ(screen.at(479, 271), (Colour{15, 15, 15}));
    EXPECT_EQ(screen::packed(screen).size(), k_whole_screen);
}

class ProgrammerScreen : public ::testing::Test {
protected:
    // There is no simulator here: state_ is a bare ProgrammerState answered directly by
    // answer_blob_request.
    ProgrammerScreen() {
        state_.identity.name = "Line1";
        state_.device.internal_images.push_back(StoredImage{"Motor controller", 8192});
        // The stage test below sets busy_polls_seen to 1 and then 3, both under this 4.
        state_.device.plan.busy_polls = 4;
    }
    std::vector<Colour> shown() {
        // Asks for blob 167 with an empty body and requires a prepared, not direct, answer of full
        // screen size.
        const auto answer = answer_blob_request(state_, 167, "");
        EXPECT_TRUE(answer && !answer->direct);
        EXPECT_EQ(answer->prepared.size(), k_whole_screen);
        return decode(answer->prepared);
    }
    ProgrammerState state_;
};

TEST_F(ProgrammerScreen, ReadyIsWrittenAcrossTheMiddleOfTheScreen) {
    const std::vector<Colour> idle = shown();
    // The bottom-middle pixel serves as the background, since the bottom band must hold nothing
    // else.
    const Colour background = pixel(idle, k_width / 2, k_height - 1);
    EXPECT_GE(colours_in_rows(idle, 120, 160).size(), 2u) << "text over the background in the middle band";
    EXPECT_EQ(colours_in_rows(idle, 240, 272).size(), 1u) << "nothing but background below it";
    // The word spans a wide stretch of the middle row, centred.
    int left = k_width, right = 0;
    // left and right bound every non-background pixel in rows 120 to 169. The word must span over
    // 100 pixels, with its midpoint within 8 of k_width / 2.
    for (int x = 0; x < k_width; ++x)
        for (int y = 120; y < 170; ++y)
            if (!(pixel(idle, x, y) == background)) left = std::min(left, x), right = std::max(right, x);
    EXPECT_GT(right - left, 100);
    EXPECT_NEAR((left + right) / 2, k_width / 2, 8);
}

TEST_F(ProgrammerScreen, EachStageOfARunShowsSomethingElse) {
    // Stage fields are set straight on the device model, and each shown() takes a snapshot at that
    // point.
    DeviceModel& device = state_.device;
    const std::vector<Colour> idle = shown();
    device.running = true;
    device.current_run.description = device.internal_images[0].description;
    device.result_shown = true;
    device.busy_polls_seen = 1;
    const std::vector<Colour> early = shown();
    device.busy_polls_seen = 3;
    const std::vector<Colour> later = shown();
    device.running = false;
    const std::vector<Colour> passed = shown();
    // Setting an error code after the run turns the passed screen into a failed one.
    device.last_error_code = 0x0014;
    const std::vector<Colour> failed = shown();
    device.restart();
    const std::vector<Colour> after_reset = shown();

    const std::vector<std::vector<Colour>> stages = {idle, early, later, passed, failed};
    // Each of the 10 pairs among the five stages must differ. EXPECT_TRUE avoids printing whole
    // pixel vectors.
    for (std::size_t i = 0; i < stages.size(); ++i)
        for (std::size_t j = i + 1; j < stages.size(); ++j) EXPECT_TRUE(stages[i] != stages[j]) << i << " and " << j;
    EXPECT_TRUE(after_reset == idle) << "a reset clears the outcome";
}

}  // namespace
}  // namespace kestrel::sim
