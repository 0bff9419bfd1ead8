// SPDX-License-Identifier: MIT
// The special features that read image files on the host, through the
// export: summary values, metadata strings, the configuration and script an
// image carries, and what an encrypted container says about its key.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/damaged_images.h"
#include "common/temp_dir.h"
#include "image_maker.h"

namespace {

using kestrel::image_maker::ImageSpec;

// Feature numbers go in as kestrelSpecialFeatures' first argument. The values are above INT32_MAX,
// so the cast makes them negative int32 values.
constexpr std::int32_t k_description = static_cast<std::int32_t>(0xA5001001);
constexpr std::int32_t k_pseudo_crc = static_cast<std::int32_t>(0xA5001002);
constexpr std::int32_t k_metadata_string = static_cast<std::int32_t>(0xA5001003);
constexpr std::int32_t k_command_line = static_cast<std::int32_t>(0xA5001004);
constexpr std::int32_t k_script_file = static_cast<std::int32_t>(0xA5001005);
constexpr std::int32_t k_is_encrypted = static_cast<std::int32_t>(0xA5001018);
constexpr std::int32_t k_key_unique_id = static_cast<std::int32_t>(0xA5001019);
constexpr std::int32_t k_key_object_name = static_cast<std::int32_t>(0xA500101A);
constexpr std::int32_t k_key_file_name = static_cast<std::int32_t>(0xA500101B);

// Reflected IEEE polynomial, register from 0, no inversion: the image's own CRC rule.
std::uint32_t crc32_step(std::uint32_t crc, std::uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    return crc;
}

// Reads four bytes at `at` as big-endian: {0x12,0x34,0x56,0x78} gives 0x12345678. The caller must
// keep at+3 inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

// Reads the whole file as binary; a missing file gives an empty string.
std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ImageFileFeatures : public ::testing::Test {
protected:
    // metadata[0] is the configuration holding the command line "--erase all" and a two-line
    // script; two data blocks follow. The container is written as literal JSON and is never run
    // through image_maker.
    ImageFileFeatures() {
        spec_.description = "Pump firmware 7";
        spec_.metadata = {kestrel::image_maker::default_configuration("--erase all", "connect\nprogram\n"),
                          "{\"image\": 1}", "{\"serial\": 2}", "{\"create\": 3}", "{\"crc\": 4}"};
        spec_.blocks = {kestrel::image_maker::pattern(3000, 1), kestrel::image_maker::pattern(500, 2)};
        EXPECT_TRUE(kestrel::image_maker::write_image_file(image_, spec_));
        // The summary travels readable (base64) beside the encrypted content.
        std::ofstream(container_) << R"({"kxsettings": {"file_info": {"encryptedfile_type": "ESAP"},)"
                                  << R"( "content_info": {"content_summary": "eyJreHNldHRpbmdzIjp7ImltYWdlX3N1bW1hcnkiOnsiaW1hZ2Vfc2l6ZSI6NDA5NiwiaW1hZ2VfZGVzY3JpcHRpb24iOiJTZWFsZWQgcHVtcCJ9fX0="},)"
                                  << R"( "encryption_info": {"kxkeyfile_uniqueid": "kxi-0001",)"
                                  << R"( "kxkeyfile_objectname": "Line key", "kxkeyfile_lastsavedfilename": "line.key"}}})";
    }

    // set becomes 1 or 0 in the second argument and value goes in the third. reference1 receives
    // the result, and the file path goes in as the last reference. Any nonzero return counts as
    // success.
    static bool feature(std::int32_t number, bool set, std::uint32_t value, void* reference1, const std::string& file) {
        return kestrelSpecialFeatures(number, set ? 1 : 0, value, 0, 0, reference1,
                                      const_cast<char*>(file.c_str())) != 0;
    }

    kestrel::testing::TempDir dir_;
    ImageSpec spec_;
    // These initialisers call dir_, so dir_ must stay declared above them.
    std::string image_ = dir_.file("pump.img");
    std::string container_ = dir_.file("pump.esap");
};

TEST_F(ImageFileFeatures, DescriptionAndPseudoCrcFromTheSummary) {
    const char* text = nullptr;
    ASSERT_TRUE(feature(k_description, false, 0, &text, image_));
    EXPECT_STREQ(text, "Pump firmware 7");

    const std::vector<std::uint8_t> image = kestrel::image_maker::build_image(spec_);
    // Expected pseudo CRC: the 32-bit word at offset 20 of the image is the seed. Then the four
    // bytes at offset+20 of every block at a nonzero offset are folded in, in order.
    std::uint32_t expected = be32(image, 20);
    for (std::size_t offset : kestrel::image_maker::block_offsets(image))
        if (offset != 0)
            for (int i = 0; i < 4; ++i) expected = crc32_step(expected, image[offset + 20 + i]);
    std::uint32_t crc = 0;
    ASSERT_TRUE(feature(k_pseudo_crc, false, 0, &crc, image_));
    EXPECT_EQ(crc, expected);

    // With setFeature the summary read last is used again, whatever the file.
    ASSERT_TRUE(feature(k_description, true, 0, &text, dir_.file("elsewhere.img")));
    EXPECT_STREQ(text, "Pump firmware 7");
}

TEST_F(ImageFileFeatures, FilesWithoutASummaryLeaveTheirCode) {
    ImageSpec bare = spec_;
    bare.with_metadata = false;
    const std::string unconverted = dir_.file("bare.img");
    ASSERT_TRUE(kestrel::image_maker::write_image_file(unconverted, bare));
    struct Case {
        const char* what;
        std::string file;
        int code;
    };
    // A missing file leaves -8 library-wide and a file without a metadata offset leaves -30. In
    // both cases the text is reset to "".
    const Case cases[] = {{"missing file", dir_.file("missing.img"), -8}, {"no metadata offset", unconverted, -30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* text = "untouched";
        EXPECT_FALSE(feature(k_description, false, 0, &text, c.file));
        EXPECT_STREQ(text, "");
        EXPECT_EQ(getErrorCode(0, 1), c.code);
    }
}

// A file that cannot be read whole has no summary and no metadata: none of
// the image file features answers for it.
TEST_F(ImageFileFeatures, DamagedFilesAnswerNothing) {
    struct Case {
        std::string what;
        std::string text;
    };
    std::vector<Case> cases;
    // Only the shared damaged images that never reach a programmer are used here. A file cut after
    // its first 20 lines and 1 MiB of pattern bytes are added.
    for (const auto& damaged : kestrel::testing::damaged_images(spec_))
        if (!damaged.reaches_programmer) cases.push_back({damaged.what, damaged.text});
    std::istringstream lines(text_of(image_));
    std::string header;
    std::string line;
    for (int n = 0; n < 20 && std::getline(lines, line); ++n) header += line + "\n";
    cases.push_back({"cut inside its header", header});
    const std::vector<std::uint8_t> noise = kestrel::image_maker::pattern(1 << 20, 77);
    cases.push_back({"random bytes", std::string(noise.begin(), noise.end())});

    const std::string file = dir_.file("damaged.img");
    const std::string script = dir_.file("script.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kestrel::image_maker::write_file(file, c.text));
        const char* text = "untouched";
        EXPECT_FALSE(feature(k_description, false, 0, &text, file));
        EXPECT_STREQ(text, "");
        std::uint32_t crc = 1;
        EXPECT_FALSE(feature(k_pseudo_crc, false, 0, &crc, file));
        EXPECT_FALSE(feature(k_metadata_string, false, 1, &text, file));
        EXPECT_FALSE(feature(k_command_line, false, 0, &text, file));
        // The script feature takes the output path as its reference.
        EXPECT_FALSE(feature(k_script_file, false, 0, const_cast<char*>(script.c_str()), file));
    }
}

TEST_F(ImageFileFeatures, MetadataStringsConfigurationAndScript) {
    // Index 1 is the configuration and 2..5 the other metadata strings. Index 6 gives "" yet still
    // succeeds. expected[0] is never read.
    const char* expected[] = {nullptr, spec_.metadata[0].c_str(), "{\"image\": 1}", "{\"serial\": 2}",
                              "{\"create\": 3}", "{\"crc\": 4}", ""};
    for (std::uint32_t which = 1; which <= 6; ++which) {
        SCOPED_TRACE(which);
        const char* text = nullptr;
        ASSERT_TRUE(feature(k_metadata_string, false, which, &text, image_));
        EXPECT_STREQ(text, expected[which]);
    }
    const char* command_line = nullptr;
    ASSERT_TRUE(feature(k_command_line, false, 0, &command_line, image_));
    EXPECT_STREQ(command_line, "--erase all");

    const std::string script = dir_.file("script.txt");
    // A longer old text, so the check shows the file is replaced whole and not overwritten in
    // part.
    std::ofstream(script) << "an older, longer script that must go entirely";
    ASSERT_TRUE(feature(k_script_file, false, 0, const_cast<char*>(script.c_str()), image_));
    EXPECT_EQ(text_of(script), "connect\nprogram\n");
}

TEST_F(ImageFileFeatures, EncryptedContainersNameTheirKey) {
    // 9 is neither result, so the reads below show the feature wrote 1 and then 0.
    std::uint8_t encrypted = 9;
    ASSERT_TRUE(feature(k_is_encrypted, false, 0, &encrypted, container_));
    EXPECT_EQ(encrypted, 1);
    ASSERT_TRUE(feature(k_is_encrypted, false, 0, &encrypted, image_));
    EXPECT_EQ(encrypted, 0);
    EXPECT_FALSE(feature(k_is_encrypted, false, 0, &encrypted, dir_.file("missing.img")));

    const struct {
        std::int32_t feature;
        const char* value;
    } keys[] = {{k_key_unique_id, "kxi-0001"}, {k_key_object_name, "Line key"}, {k_key_file_name, "line.key"}};
    for (const auto& key : keys) {
        const char* text = nullptr;
        ASSERT_TRUE(feature(key.feature, false, 0, &text, container_));
        EXPECT_STREQ(text, key.value);
        EXPECT_FALSE(feature(key.feature, false, 0, &text, image_)) << "a plain image names no key";
    }
    const char* description = nullptr;
    ASSERT_TRUE(feature(k_description, false, 0, &description, container_)) << "the summary needs no key";
    EXPECT_STREQ(description, "Sealed pump");
}

// A null file or a null reference makes the call fail without writing the reference, so text stays
// null.
TEST_F(ImageFileFeatures, MissingReferencesDoNothing) {
    const char* text = nullptr;
    EXPECT_FALSE(kestrelSpecialFeatures(k_description, 0, 0, 0, 0, &text, nullptr));
    EXPECT_FALSE(kestrelSpecialFeatures(k_metadata_string, 0, 1, 0, 0, nullptr, const_cast<char*>(image_.c_str())));
    EXPECT_EQ(text, nullptr);
}

}  // namespace
