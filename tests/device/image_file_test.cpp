// SPDX-License-Identifier: MIT
// The plain image reader on its own: file text to image bytes, and the
// structure inside an image the image maker built (or a test then damaged).
#include "device/image_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/damaged_images.h"
#include "image_maker.h"
#include "support/byte_order.h"
#include "support/checksums.h"

namespace {

namespace maker = kestrel::image_maker;
using namespace kestrel::device::image;
using Bytes = std::vector<std::uint8_t>;

// Checks PlainImage and the structure readers on images built by the test image maker. Unscrambler
// must undo the maker's scrambling, and from_file_text must turn lines of 32 digits into bytes.
// Reads past the end must give 0xFF. summarize, metadata_strings, block_chain and soundness read
// blocks, records, the description and metadata strings from a built image or from one with single
// fields overwritten. Helpers round-trip bytes through the maker's file text and work out the
// expected pseudo CRC. On damaged or arbitrary bytes, each reader must give zeros, empty strings
// or a shortened chain while staying within the image.
Bytes unscrambled(const Bytes& scrambled) {
    // One Unscrambler serves the whole run, since each result depends on the bytes unscrambled
    // before it.
    Unscrambler unscrambler;
    Bytes out;
    for (std::uint8_t byte : scrambled) out.push_back(unscrambler.next(byte));
    return out;
}

Bytes image_bytes(std::string_view text) {
    const PlainImage image = PlainImage::from_file_text(text);
    return Bytes(image.bytes().begin(), image.bytes().end());
}

// The maker's lines of digits, without its comment header.
std::vector<std::string> data_lines(const Bytes& scrambled) {
    // Splits the maker's text at each newline and keeps the lines that do not start with ';'.
    std::vector<std::string> lines;
    const std::string text = maker::file_text(scrambled);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (text[at] != ';') lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string replaced(std::string text, const std::function<char(char)>& change) {
    std::ranges::transform(text, text.begin(), change);
    return text;
}

PlainImage image_of(const maker::ImageSpec& spec) { return PlainImage(maker::build_image(spec)); }

// Three data blocks of 100, 4000 and 17 bytes; build_image gives four blocks from them, as the
// summary count below shows.
maker::ImageSpec spec_with_blocks() {
    maker::ImageSpec spec;
    spec.blocks = {maker::pattern(100, 1), maker::pattern(4000, 2), maker::pattern(17, 3)};
    return spec;
}

TEST(Unscrambler, UndoesTheScramblingAtItsEdges) {
    // 0x44 is the starting "previous", so it unscrambles to 0 with step 0;
    // the step grows by 15, and the sum wraps at 256.
    EXPECT_EQ(unscrambled({0x44, 0x44}), (Bytes{0x00, 0x0F}));
    // A first byte of 0xFF comes out 0x44 lower, with step 0.
    EXPECT_EQ(unscrambled({0xFF}), (Bytes{0xBB}));
    EXPECT_EQ(unscrambled({0x44, 0xBB}), (Bytes{0x00, 0x0E}));  // 0xFF + 15
    // Long enough for the step to wrap several times, over every byte value.
    Bytes plain(1024);
    // Since 7 is odd, i * 7 runs through every byte value in each 256 steps, and i / 256 shifts
    // the pattern in each later run.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    EXPECT_EQ(unscrambled(maker::scramble(plain)), plain);
}

TEST(PlainImageText, OnlyLinesOfThirtyTwoDigitsCarryBytes) {
    // 32 bytes make two lines of 32 digits, each carrying 16 bytes.
    const Bytes plain = maker::pattern(32, 9);
    const auto lines = data_lines(maker::scramble(plain));
    ASSERT_EQ(lines.size(), 2u);
    const std::string& first = lines[0];
    const std::string& second = lines[1];
    const auto to_letters = [](char c) { return c >= '0' && c <= '9' ? static_cast<char>(c - '0' + 'G') : c; };
    const auto to_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };

    struct Case {
        const char* why;
        std::string text;
    };
    // Every case must read back the same 32 bytes. Lines may end in CRLF, or lack a newline at the
    // end. Lines starting with ';' after any spaces or tabs are skipped, and so are whole lines of
    // 31 or 33 characters. G to P stand for 0 to 9.
    const Case cases[] = {
        {"plain lines", first + "\n" + second + "\n"},
        {"CRLF lines", first + "\r\n" + second + "\r\n"},
        {"no newline at the end", first + "\n" + second},
        {"comments, indented comments and blank lines",
         "; header\n\t  ;indented\n\n" + first + "\n;" + std::string(31, 'A') + "\n" + second + "\n"},
        {"31 and 33 characters", first + "\n" + first.substr(0, 31) + "\n" + first + "0\n" + second + "\n"},
        {"lower-case hexadecimal", replaced(first, to_lower) + "\n" + replaced(second, to_lower) + "\n"},
        {"G to P for the decimal digits", replaced(first, to_letters) + "\n" + replaced(second, to_letters) + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(image_bytes(c.text), plain) << c.why;
}

TEST(PlainImageText, AnyOtherCharacterReadsAsZero) {
    // Thirty-two "0" digits scramble nothing but the registers: 0x44, then
    // the step's multiples of 15.
    Bytes zeros_line(16);
    // The expected bytes are 0x44 first, then 15 times the index, wrapping at 256.
    for (std::size_t i = 0; i < zeros_line.size(); ++i)
        zeros_line[i] = i == 0 ? 0x44 : static_cast<std::uint8_t>(15 * i);
    EXPECT_EQ(image_bytes(std::string(32, '0')), zeros_line);
    // Lower-case g, letters past P, spaces and minus signs are not digits, so each such line reads
    // like thirty-two zeros.
    for (const char* line : {"gggggggggggggggggggggggggggggggg", "pqrstuvwxyzpqrstuvwxyzpqrstuvwxy",
                             "                                ", "Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-Q-"})
        EXPECT_EQ(image_bytes(line), zeros_line) << line;
}

TEST(PlainImageText, ReadingPastTheEndGivesErasedBytes) {
    const PlainImage image(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(image.at(4), 5);
    // Bytes past the end read as 0xFF, the erased value, so be32_at(2) ends in FF.
    EXPECT_EQ(image.at(5), 0xFF);
    EXPECT_EQ(image.be32_at(2), 0x030405FFu);
    EXPECT_EQ(image.be32_at(UINT64_MAX - 1), 0xFFFFFFFFu);  // no wrap back to the start
    // A file holding only comment lines, the second of 32 characters starting with ';', gives an
    // empty image.
    EXPECT_TRUE(PlainImage::from_file_text("; only a comment\n;" + std::string(31, '0') + "\n").empty());
}

// The first block's CRC field starts the value. Each later block's CRC field, as four big-endian
// bytes, goes through crc32 seeded with the value so far.
std::uint32_t pseudo_crc_of(const Bytes& image) {
    std::uint32_t running = 0;
    bool first = true;
    for (std::size_t offset : maker::block_offsets(image)) {
        const std::uint32_t crc = kestrel::support::read_be32(image, offset + k_block_crc_field);
        if (first) {
            running = crc;
            first = false;
            continue;
        }
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
        running = kestrel::support::crc32(bytes, running);
    }
    return running;
}

TEST(ImageSummary, ReportsTheBlocksOfAGeneratedImage) {
    maker::ImageSpec spec = spec_with_blocks();
    spec.description = "Bench board, rev C";
    spec.device_crc = 0xFEDCBA98;
    spec.structure_version = 0x322E3130;
    const Bytes bytes = maker::build_image(spec);

    const auto summary = summarize(PlainImage(bytes));
    ASSERT_TRUE(summary);
    // The three data blocks of spec_with_blocks come out as four blocks.
    EXPECT_EQ(summary->block_count, 4u);
    // The maker's blocks sit back to back on the target, each as long as in the image.
    EXPECT_EQ(summary->image_size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(summary->pseudo_crc32, pseudo_crc_of(bytes));
    // With more than one block, the pseudo CRC differs from the first block's own CRC field.
    EXPECT_NE(summary->pseudo_crc32, kestrel::support::read_be32(bytes, k_block_crc_field));
    EXPECT_EQ(summary->first_device_crc, 0xFEDCBA98u);
    EXPECT_EQ(summary->description, "Bench board, rev C");
    EXPECT_EQ(summary->structure_version, 0x322E3130u);

    spec.structure_version.reset();
    // Without a structure version in the spec, the summary reports 825110576.
    EXPECT_EQ(summarize(image_of(spec))->structure_version, 825110576u);
}

TEST(ImageSummary, FirstObjectCrcWidthFollowsTheObjectFormat) {
    maker::ImageSpec spec;
    spec.first_object_crc = 0xA1B2C3;
    // These object formats give a 16-bit first object CRC, the low two bytes, so 0xA1B2C3 reads as
    // 0xB2C3. Formats just beside them, such as 17, 19, 49 and 51, keep all 24 bits.
    for (int format : {18, 22, 50, 65, 68, 70, 77, 78, 80, 81, 90}) {
        spec.object_format = static_cast<std::uint8_t>(format);
        EXPECT_EQ(summarize(image_of(spec))->first_object_crc, 0xB2C3u) << format;
    }
    for (int format : {0, 17, 19, 49, 51, 79, 82, 91, 255}) {
        spec.object_format = static_cast<std::uint8_t>(format);
        EXPECT_EQ(summarize(image_of(spec))->first_object_crc, 0xA1B2C3u) << format;
    }
}

TEST(ImageSummary, DescriptionIsOneCharacterPerByteUpToTwoErasedBytes) {
    struct Case {
        std::string stored;
        std::string read;
    };
    // Each stored byte becomes the character with that code, written in UTF-8, so 0xFF becomes C3
    // BF and 0xB5 becomes C2 B5.
    const Case cases[] = {
        {"", ""},
        {"a\xFF" "b", "a\xC3\xBF" "b"},  // a lone erased byte is a character
        {"\xB5s delay", "\xC2\xB5s delay"},
        {std::string(254, 'x'), std::string(254, 'x')},  // the whole field, up to offset 1278
    };
    maker::ImageSpec spec;
    for (const Case& c : cases) {
        spec.description = c.stored;
        EXPECT_EQ(summarize(image_of(spec))->description, c.read);
    }
    // A 300-byte image of zeros still gives a summary, but its description field lies beyond those
    // bytes.
    EXPECT_EQ(summarize(PlainImage(Bytes(300, 0)))->description, "");  // the field lies past the image
}

void put32(Bytes& image, std::size_t at, std::uint32_t value) { kestrel::support::write_be32(image, at, value); }

TEST(ImageSummary, DeviceCrcComesFromTheFirstBlocksRecords) {
    const maker::ImageSpec spec = spec_with_blocks();
    const Bytes generated = maker::build_image(spec);
    const std::uint32_t first_length = kestrel::support::read_be32(generated, k_block_length_field);
    struct Case {
        const char* why;
        std::function<void(Bytes&)> damage;
        std::uint32_t device_crc;
    };
    // Each damage must leave the device CRC at 0 instead of reading outside the block. A 0xFF at
    // byte 32 ends the record list, and a record length of 0xFFFFFFF0 at byte 33 overruns the
    // block. A list offset equal to the block length starts outside it. An end address one short
    // of base plus length, or a length past the image, is refused.
    const Case cases[] = {
        {"found behind a filler record", [](Bytes&) {}, spec.device_crc},
        {"the list ends first", [](Bytes& b) { b[32] = 0xFF; }, 0},
        {"a record runs past the block", [](Bytes& b) { put32(b, 33, 0xFFFFFFF0); }, 0},
        {"the list starts past the block", [&](Bytes& b) { put32(b, k_block_records_field, first_length); }, 0},
        {"tag 35 with its CRC cut by the block end",
         [&](Bytes& b) {
             // Moves the record list to the block's last three bytes, where tag 35 has no room for
             // its four-byte CRC.
             put32(b, k_block_records_field, first_length - 3);
             b[first_length - 3] = 35;
         },
         0},
        {"end address short of the length",
         [&](Bytes& b) { put32(b, k_block_end_field, spec.base_address + first_length - 1); }, 0},
        {"block reaches past the image",
         [&](Bytes& b) { put32(b, k_block_length_field, static_cast<std::uint32_t>(b.size()) + 16); }, 0},
    };
    for (const Case& c : cases) {
        Bytes image = generated;
        c.damage(image);
        EXPECT_EQ(summarize(PlainImage(image))->first_device_crc, c.device_crc) << c.why;
    }
}

TEST(ImageStructure, NoMetadataOffsetMeansNoSummaryAndNoStrings) {
    maker::ImageSpec spec;
    spec.with_metadata = false;
    // Without the metadata offset, both readers give nothing rather than an empty result.
    EXPECT_FALSE(summarize(image_of(spec)));
    EXPECT_FALSE(metadata_strings(image_of(spec)));
}

TEST(ImageStructure, MetadataStringsComeBackAsWritten) {
    maker::ImageSpec spec;
    spec.metadata = {R"({"image_configuration":{"script_file":""}})", "image \xC2\xB5", "", std::string(3000, 's'),
                     std::string("crc\0exclusive", 13)};
    const auto strings = metadata_strings(image_of(spec));
    ASSERT_TRUE(strings);
    EXPECT_EQ(*strings, spec.metadata);
}

TEST(ImageStructure, MetadataLengthsPastTheImageAreCutAtItsEnd) {
    maker::ImageSpec spec;
    spec.metadata = {"cfg", "image", "serial", "settings", "exclusive"};
    Bytes image = maker::build_image(spec);
    // The first string's length sits in the four big-endian bytes at the metadata start, with its
    // text after them.
    const std::size_t start = kestrel::support::read_be32(image, k_metadata_offset_field);
    put32(image, start, 0xFFFFFFF0);
    const auto strings = metadata_strings(PlainImage(image));
    ASSERT_TRUE(strings);
    // The oversized first length is cut at the image end, which leaves nothing for the strings
    // after it.
    EXPECT_EQ((*strings)[0], std::string(image.begin() + static_cast<std::ptrdiff_t>(start + 4), image.end()));
    for (std::size_t i = 1; i < strings->size(); ++i) EXPECT_EQ((*strings)[i], "") << i;

    // An offset past the image gives a present but empty MetadataStrings, unlike the missing
    // offset above.
    put32(image, k_metadata_offset_field, static_cast<std::uint32_t>(image.size()) + 100);
    EXPECT_EQ(*metadata_strings(PlainImage(image)), MetadataStrings{});
}

std::vector<std::uint64_t> chain_offsets(const Bytes& image) {
    std::vector<std::uint64_t> offsets;
    for (const Block& block : block_chain(PlainImage(image))) offsets.push_back(block.offset);
    return offsets;
}

TEST(ImageStructure, BlockChainEndsOnZeroAndOversizedLengths) {
    const Bytes generated = maker::build_image(spec_with_blocks());
    const auto offsets = maker::block_offsets(generated);
    ASSERT_EQ(offsets.size(), 4u);
    struct Case {
        const char* why;
        std::function<void(Bytes&)> damage;
        std::vector<std::uint64_t> offsets;
    };
    // A length of 0 ends the chain after that block, so the second block is still listed. A first
    // length too large to fit keeps only block 0, and so does an image too short to hold the first
    // length field.
    const Case cases[] = {
        {"as generated", [](Bytes&) {}, {offsets.begin(), offsets.end()}},
        {"second block of length 0", [&](Bytes& b) { put32(b, offsets[1] + k_block_length_field, 0); },
         {0, offsets[1]}},
        {"first block of length 0", [](Bytes& b) { put32(b, k_block_length_field, 0); }, {0}},
        {"first block of the largest length", [](Bytes& b) { put32(b, k_block_length_field, 0xFFFFFFFF); },
         {0}},
        {"the image ends inside the first length field", [](Bytes& b) { b.assign(10, 0); }, {0}},
    };
    for (const Case& c : cases) {
        Bytes image = generated;
        c.damage(image);
        EXPECT_EQ(chain_offsets(image), c.offsets) << c.why;
    }
}

TEST(ImageStructure, ArbitraryBytesNeverLeaveTheImage) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        // Sizes of seed * 13 mod 1500 stay below 1500, and the pattern bytes follow no image
        // structure.
        const Bytes bytes = maker::pattern(seed * 13 % 1500, seed);
        const PlainImage image(bytes);
        const auto blocks = block_chain(image);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_LT(blocks[i].offset, bytes.size());
            if (i > 0) {
                // Strictly rising offsets rule out a chain that loops back on itself.
                EXPECT_GT(blocks[i].offset, blocks[i - 1].offset);
            }
        }
        if (const auto strings = metadata_strings(image)) {
            std::size_t total = 0;
            for (const std::string& text : *strings) total += text.size();
            // Together the strings can hold no more bytes than the image.
            EXPECT_LE(total, bytes.size());
        }
        if (const auto summary = summarize(image)) {
            // A summary counts exactly the blocks that block_chain finds.
            EXPECT_EQ(summary->block_count, blocks.size());
        }
    }
}

}  // namespace

namespace kestrel::device::image {
namespace {

// The reader names what keeps each damaged file from being sent whole; the
// files it cannot judge (a flipped digit inside a block's data) pass, and
// so does the good image they were made from, with erased bytes after it.
TEST(Soundness, NamesTheDamageOfEachFile) {
    image_maker::ImageSpec spec;
    spec.description = "Judged";
    spec.blocks = {image_maker::pattern(3000, 1), image_maker::pattern(2000, 2), image_maker::pattern(1200, 3)};
    std::vector<std::uint8_t> good = image_maker::build_image(spec);
    // The good image, scrambled and written out as file text by the maker, reads back and is
    // judged k_ok.
    EXPECT_EQ(soundness(PlainImage::from_file_text(image_maker::file_text(image_maker::scramble(good)))), k_ok);
    // Trailing 0xFF bytes, the erased value, do not count as damage.
    good.resize(good.size() + 64, 0xFF);
    EXPECT_EQ(soundness(PlainImage::from_file_text(image_maker::file_text(image_maker::scramble(good)))), k_ok);

    for (const auto& damaged : kestrel::testing::damaged_images(spec)) {
        SCOPED_TRACE(damaged.what);
        EXPECT_EQ(soundness(PlainImage::from_file_text(damaged.text)), damaged.judged);
    }
}

TEST(Soundness, EachBlocksCrcCoversWhatFollowsItsHeader) {
    std::vector<std::uint8_t> block(100, 0xAB);
    // block_data_crc is the CRC-32 of everything after the k_block_header_bytes header.
    const std::uint32_t crc = block_data_crc(block);
    EXPECT_EQ(crc, support::crc32(std::span(block).subspan(k_block_header_bytes)));
    block[k_block_mutable_byte] = 0x00;
    EXPECT_EQ(block_data_crc(block), crc) << "the header, byte 24 with it, is not covered";
    // Changing the first byte after the header changes the CRC.
    block[k_block_header_bytes] = 0x00;
    EXPECT_NE(block_data_crc(block), crc);
}

}  // namespace
}  // namespace kestrel::device::image
