// SPDX-License-Identifier: MIT
#include "firmware/section_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrel::firmware::meridian;
using Bytes = std::vector<std::uint8_t>;

// Sections 1 and 2 are written in 224-byte chunks and sections 3 to 6 in 1200-byte chunks, so
// every chunk-size expectation further down depends on the section number.
TEST(SectionImage, ChunkSizesAndAcceptedRanges) {
    for (int section : {1, 2}) EXPECT_EQ(chunk_size(section), 224u) << section;
    for (int section : {3, 4, 5, 6}) EXPECT_EQ(chunk_size(section), 1200u) << section;

    struct Case {
        int section;
        int family;
        std::uint32_t base;
        std::uint32_t last;
    };
    const Case cases[] = {
        {1, k_family_wayfinder, 0x60000, 0xF7FFF}, {4, k_family_kestrel, 0x88000, 0xF7FFF},
        {5, k_family_kestrel, 0x8000000, 0x81F7FFF}, {6, k_family_wayfinder, 0x9000000, 0x91F7FFF},
    };
    // Each range is inclusive at both ends, and sections 1 and 4 share the same last address from
    // different bases. For section 1 that gives 0xF7FFF - 0x60000 + 1 = 0x98000 bytes, the region
    // size the family 1 CRC case relies on.
    for (const Case& c : cases) {
        const AddressRange range = accepted_range(c.section, c.family);
        EXPECT_EQ(range.base, c.base) << c.section;
        EXPECT_EQ(range.last, c.last) << c.section;
    }
}

// Chunk i of `size` bytes filled with `fill[i]` (0xFF = erased).
Bytes image_of(std::size_t size, const Bytes& fill) {
    // The fills are laid end to end, one chunk each. So image_of(224, {1, 0xFF, 3}) is 672 bytes
    // with an erased middle chunk.
    Bytes image;
    for (std::uint8_t value : fill) image.insert(image.end(), size, value);
    return image;
}

TEST(SectionImage, ChunksRunToOnePastTheEndAndSkipErasedOnesOutsideSections5And6) {
    constexpr std::uint32_t base = 0x60000;
    struct Case {
        std::string name;
        int section;
        Bytes image;
        std::uint32_t end;
        std::vector<std::uint32_t> addresses;
    };
    // In the section 1 case, chunks are expected at base and base+448 only. The erased middle
    // chunk is dropped, and so is the chunk at base+672, which lies past the image and reads as
    // erased. Section 5 keeps both of those, so it yields four addresses.
    const Case cases[] = {
        {"erased 224-byte chunk skipped in section 1", 1, image_of(224, {1, 0xFF, 3}), base + 3 * 224,
         {base, base + 448}},
        {"erased chunk written in section 5", 5, image_of(1200, {1, 0xFF, 3}), base + 3 * 1200,
         {base, base + 1200, base + 2400, base + 3600}},
        {"erased chunk written in section 6", 6, image_of(1200, {0xFF}), base + 1200, {base, base + 1200}},
        {"a partial chunk counts whole", 2, image_of(224, {7, 7}), base + 225, {base, base + 224}},
        {"no image still gives chunk 0", 5, {}, base, {base}},
        {"an end past the buffer is cut to it", 3, image_of(1200, {9}), 0xFFFFFFFF, {base}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Chunk> chunks = chunks_to_write(c.section, c.image, base, c.end);
        std::vector<std::uint32_t> addresses;
        for (const Chunk& chunk : chunks) {
            addresses.push_back(chunk.address);
            // Every chunk comes back at the full chunk size, even one that only partly overlaps
            // the image or lies wholly past it.
            EXPECT_EQ(chunk.bytes.size(), chunk_size(c.section));
        }
        EXPECT_EQ(addresses, c.addresses);
    }
}

TEST(SectionImage, ChunkBytesComeFromTheImageAndReadErasedPastIt) {
    Bytes image(300);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    // With 300 bytes in section 1, the second chunk holds bytes 224 to 299. The chunk after it
    // lies past the image, so it is all erased and is dropped.
    const std::vector<Chunk> chunks = chunks_to_write(1, image, 0x88000, 0x88000 + 300);
    ASSERT_EQ(chunks.size(), 2u) << "the third chunk is erased";
    EXPECT_EQ(chunks[0].bytes, Bytes(image.begin(), image.begin() + 224));
    Bytes second(image.begin() + 224, image.end());
    // 300 - 224 = 76 image bytes, then 148 bytes of 0xFF to reach 224.
    second.resize(224, 0xFF);
    EXPECT_EQ(chunks[1].bytes, second);
}

TEST(SectionImage, CrcPerFamily) {
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9', 'X', 'Y', 'Z'};
    struct Case {
        std::string name;
        int family;
        Bytes image;
        std::size_t length;
        std::uint32_t crc;
    };
    // Family 2 reads only the first `length` bytes, so "123456789" is covered and "XYZ" is not.
    // Family 1 ignores `length` and pads its 0x98000-byte region with 0xFF, so an empty image
    // still has a nonzero CRC.
    const Case cases[] = {
        {"a single zero byte has CRC 0", k_family_kestrel, {0x00}, 1, 0},
        {"family 2 stops at the image length", k_family_kestrel, digits, 9, 0x2DFD2D88},
        // 0x98000 bytes: the digits, then erased bytes; the length does not matter.
        {"family 1 covers its whole region", k_family_wayfinder, Bytes(digits.begin(), digits.begin() + 9), 9,
         0xAD08108F},
        {"family 1 without an image", k_family_wayfinder, {}, 0, 0x4BADF5E1},
    };
    for (const Case& c : cases) EXPECT_EQ(section_crc(c.family, c.image, c.length), c.crc) << c.name;
}

}  // namespace
