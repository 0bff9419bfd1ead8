// SPDX-License-Identifier: MIT
// The pure parts of the Wayfinder update: where file records land in the
// block, and which bytes its checksum covers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/wayfinder_update.h"

namespace {

using namespace kestrel::firmware;

TEST(WayfinderImage, ChecksumCoversAllButTheLastTwoBytes) {
    WayfinderImage image{};
    EXPECT_EQ(wayfinder_image_crc8(image), 0x00);  // register 0 stays 0 over zero bytes
    image[image.size() - 2] = 0xAB;
    image[image.size() - 1] = 0xCD;
    EXPECT_EQ(wayfinder_image_crc8(image), 0x00);
    image[image.size() - 3] = 0x01;
    EXPECT_EQ(wayfinder_image_crc8(image), 0x07);  // one step of the polynomial 0x07
}

TEST(WayfinderImage, ChecksumOfAKnownText) {
    WayfinderImage image{};
    const char text[] = "123456789";
    // Leading zero bytes leave the register at 0, so only the text counts.
    std::copy(text, text + 9, image.end() - 2 - 9);
    EXPECT_EQ(wayfinder_image_crc8(image), 0xF4);
}

struct PlacementCase {
    const char* name;
    std::uint32_t address;
    std::size_t length;
    bool refuse_outside;
    bool placed;  // the record's bytes are in the image
    bool image;   // an image comes back at all
};

class WayfinderPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WayfinderPlacement, RecordsInsideTheBlockLandAtTheirOffset) {
    const PlacementCase& c = GetParam();
    const std::vector<DataRecord> records = {{c.address, std::vector<std::uint8_t>(c.length, 0x5A)}};
    const auto image = place_wayfinder_image(records, c.refuse_outside);
    ASSERT_EQ(image.has_value(), c.image);
    if (!image) return;
    std::size_t set = 0;
    for (std::uint8_t b : *image) set += b == 0x5A;
    EXPECT_EQ(set, c.placed ? c.length : 0);
    std::size_t blank = 0;
    for (std::uint8_t b : *image) blank += b == 0xFF;
    EXPECT_EQ(blank, image->size() - set);
    if (c.placed) {
        EXPECT_EQ((*image)[c.address - k_wayfinder_flash_first], 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WayfinderPlacement,
    ::testing::Values(PlacementCase{"FirstBytes", 0xF8000, 16, true, true, true},
                      PlacementCase{"LastBytes", 0xFBFF0, 16, true, true, true},
                      PlacementCase{"BeforeTheBlockRefused", 0xF7FF0, 16, true, false, false},
                      PlacementCase{"BeforeTheBlockIgnored", 0xF7FF0, 16, false, false, true},
                      PlacementCase{"AcrossTheEndRefused", 0xFBFF8, 16, true, false, false},
                      PlacementCase{"AcrossTheEndIgnored", 0xFBFF8, 16, false, false, true},
                      PlacementCase{"FarAwayIgnored", 0x1000000, 16, false, false, true}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

}  // namespace
