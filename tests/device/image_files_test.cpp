// SPDX-License-Identifier: MIT
// The image files a caller names by path: plain images the maker wrote,
// encrypted containers, key files, and the texts handed back about them.
#include "device/image_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "image_maker.h"

namespace {

namespace maker = kestrel::image_maker;
namespace fs = std::filesystem;
using namespace kestrel::device::image;
using kestrel::testing::TempDir;

// Tests ImageFiles and its free text helpers on files written into a fresh temporary directory.
// The files are plain images built by the image maker, JSON container documents assembled by
// container_text, and small key files. The fixture holds one ImageFiles object per test, so its
// caches can be watched across calls. touch_later moves a file's time stamp forward so that a
// rewrite counts as a change. summary and metadata return a TextResult whose text is then queried
// with summary_value, summary_integer, metadata_value and image_configuration_value. Container
// metadata gets past k_no_key_file only after choose_key_file has picked a key file.
void write(const std::string& path, const std::string& text) { ASSERT_TRUE(maker::write_file(path, text)); }

std::string read(const std::string& path) {
    // Binary mode keeps every byte as written, so the script test can compare all 256 byte values
    // exactly.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// As a rewrite a second later would leave it, whatever the file system's clock resolution.
void touch_later(const std::string& path) {
    // The two seconds are added to the file's own stamp rather than set to the current time, so
    // repeated calls keep moving it forward.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
}

// Standard base64 with '=' padding, turning three input bytes into four characters. Example: "a"
// gives the group 0x610000, whose first two 6-bit fields are 24 and 16, so the output is "YQ"
// followed by "==". Containers in these tests carry their content_summary in this padded form.
std::string base64_padded(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = 0;
        // The last group may hold only 1 or 2 bytes; the missing bytes are shifted in as zero, so
        // every group fills 24 bits.
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // With count input bytes, count+1 characters carry data and the rest of the four become
        // '='.
        for (std::size_t i = 0; i < 4; ++i) out.push_back(i <= count ? alphabet[group >> (18 - 6 * i) & 0x3F] : '=');
    }
    return out;
}

// Uses ordered_json so the keys are dumped in insertion order. The document has filetype
// encryptedfile, the given encryptedfile_type, an optional base64 content summary and a fixed
// key-file identity that KeyFileIdentityComesOnlyFromAContainer reads back. The default empty
// summary is what makes the "container without a summary" case unreadable.
std::string container_text(std::string_view type, std::string_view summary_base64 = "") {
    nlohmann::ordered_json document;
    auto& settings = document["kxsettings"];
    settings["overview"]["filetype"] = "encryptedfile";
    settings["file_info"]["encryptedfile_type"] = type;
    settings["content_info"]["content_summary"] = summary_base64;
    settings["encryption_info"]["kxkeyfile_uniqueid"] = "kxk-00000001";
    settings["encryption_info"]["kxkeyfile_objectname"] = "Line 3 key";
    settings["encryption_info"]["kxkeyfile_lastsavedfilename"] = "/keys/line3.kxkey";
    return document.dump();
}

// The summary a container embeds. ContainerSummaryIsItsDecodedContentSummary expects summary() to
// return exactly these bytes after base64 decoding.
constexpr const char* k_summary_of_container =
    R"({"kxsettings":{"image_summary":{"image_size":4096,"image_description":"sealed"}}})";

// Each test gets its own directory and its own ImageFiles, so caches start empty and live only
// within one test.
class ImageFilesTest : public ::testing::Test {
protected:
    std::string image_file(const maker::ImageSpec& spec, const std::string& name = "image.kximg") {
        const std::string path = dir.file(name);
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void. On a failed write the path is still returned, and the later checks fail instead.
        EXPECT_TRUE(maker::write_image_file(path, spec));
        return path;
    }
    std::string text_file(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        // write's ASSERT returns only from write, so a failed write still hands back the path and
        // the test goes on.
        write(path, text);
        return path;
    }

    TempDir dir;
    ImageFiles files;
};

TEST_F(ImageFilesTest, SummaryOfAGeneratedImageReadsBackWhole) {
    maker::ImageSpec spec;
    spec.description = "Line 3 controller";
    spec.device_crc = 0xF00DFACE;  // above 2^31: must not be cut to 32 signed bits
    // Two blocks of 2048 and 10 bytes. The summary reports number_of_algorithm_blocks as 3, one
    // more than spec.blocks; the two-megabyte test shows the same with 16 and 17.
    spec.blocks = {maker::pattern(2048, 4), maker::pattern(10, 5)};
    const TextResult summary = files.summary(image_file(spec));
    ASSERT_EQ(summary.code, k_ok);
    // last_summary keeps the text of the call just made.
    EXPECT_EQ(files.last_summary(), summary.text);

    EXPECT_EQ(summary_value(summary.text, "image_description").text, "Line 3 controller");
    EXPECT_EQ(summary_integer(summary.text, "first_device_crc_in_image"), 0xF00DFACE);
    EXPECT_EQ(summary_integer(summary.text, "number_of_algorithm_blocks"), 3);
    // image_size must equal the byte length of the image the maker builds from the same spec.
    EXPECT_EQ(summary_integer(summary.text, "image_size"),
              static_cast<std::int64_t>(maker::build_image(spec).size()));
    EXPECT_EQ(summary_integer(summary.text, "image_structure_version"), 825110576);
    // Keys are matched case-sensitively, so the upper-case name finds nothing.
    EXPECT_EQ(summary_integer(summary.text, "IMAGE_DESCRIPTION"), std::nullopt);
    EXPECT_EQ(summary_integer(summary.text, "no_such_value"), std::nullopt);
}

TEST_F(ImageFilesTest, ResultCodesOfFilesThatGiveNoSummary) {
    maker::ImageSpec without_metadata;
    without_metadata.with_metadata = false;
    struct Case {
        const char* why;
        std::string path;
        int code;
    };
    // Each case gives a reason, a path and the code that summary, and usually metadata, must
    // return for it.
    const Case cases[] = {
        {"missing", dir.file("missing.kximg"), k_file_missing},
        {"comments only", text_file("comments.kximg", "; header\n; " + std::string(30, '0') + "\n"), k_not_plain_image},
        {"empty", text_file("empty.kximg", ""), k_not_plain_image},
        {"a folder", dir.path(), k_not_plain_image},
        {"no metadata offset", image_file(without_metadata, "bare.kximg"), k_no_metadata},
        {"container without a summary", text_file("sealed.kxenc", container_text("ESAP")), k_unreadable_container},
        {"container summary not base64", text_file("bad.kxenc", container_text("ESAP", "a*b")), k_unreadable_container},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(files.summary(c.path).code, c.code) << c.why;
        // No failing call leaves a summary text behind.
        EXPECT_EQ(files.last_summary(), "") << c.why;
        // Metadata is skipped for containers. Without a chosen key file a container's metadata
        // gives k_no_key_file, as ContainerMetadataNeedsAKeyFileAndEncryption shows, not the
        // summary's code.
        if (c.code != k_unreadable_container) {
            EXPECT_EQ(files.metadata(c.path).code, c.code) << c.why;
        }
    }
}

TEST_F(ImageFilesTest, MetadataOfAPlainImageRoundTrips) {
    maker::ImageSpec spec;
    // Five metadata strings, matched by position to the names below. The empty fourth one must
    // still come back as an empty value with k_ok.
    spec.metadata = {maker::default_configuration("-p 3", "run\n"), R"({"name":"main"})", "SN-0042", "", "{}"};
    const TextResult metadata = files.metadata(image_file(spec));
    ASSERT_EQ(metadata.code, k_ok);
    EXPECT_EQ(files.last_metadata(), metadata.text);
    const char* names[] = {"cfg_jsonstr", "image_jsonstr", "serial_jsonstr", "create_image_settings_jsonstr",
                           "image_crc_exclusive_jsonstr"};
    for (std::size_t i = 0; i < spec.metadata.size(); ++i) {
        const TextResult value = metadata_value(metadata.text, names[i]);
        EXPECT_EQ(value.code, k_ok);
        EXPECT_EQ(value.text, spec.metadata[i]) << names[i];
    }
    // The cfg string is itself a document. Its command line is read out of it, and its script is
    // decoded and written to a file.
    const std::string cfg = metadata_value(metadata.text, "cfg_jsonstr").text;
    EXPECT_EQ(image_configuration_value(cfg, "command_line_parameters"), "-p 3");
    const std::string script = dir.file("script.txt");
    ASSERT_TRUE(write_script_file(cfg, script));
    EXPECT_EQ(read(script), "run\n");
}

TEST_F(ImageFilesTest, TextsThatAreNotDocumentsGiveUnparsable) {
    // An empty text, plain words, JSON without the kxsettings envelope, an array and a truncated
    // object must each count as unparsable for all three helpers.
    for (const char* garbage : {"", "not json", "{\"image_summary\":{}}", "[1,2]", "{\"kxsettings\":"}) {
        EXPECT_EQ(summary_value(garbage, "image_size").code, k_unparsable_text) << garbage;
        EXPECT_EQ(metadata_value(garbage, "cfg_jsonstr").code, k_unparsable_text) << garbage;
        EXPECT_EQ(summary_integer(garbage, "image_size"), std::nullopt) << garbage;
    }
}

TEST_F(ImageFilesTest, APlainImageIsReloadedWhenItsFileChanges) {
    maker::ImageSpec spec;
    spec.description = "first";
    const std::string path = image_file(spec);
    ASSERT_NE(files.plain_image(path), nullptr);
    spec.description = "second";
    // Rewrites the same default file name, so path now holds the second image.
    image_file(spec);
    // Without a newer stamp, the cached first image could still be served.
    touch_later(path);
    EXPECT_EQ(summary_value(files.summary(path).text, "image_description").text, "second");
    write(path, container_text("ESAP"));
    touch_later(path);
    // Once the file holds container text, plain_image gives no image.
    EXPECT_EQ(files.plain_image(path), nullptr);
}

TEST_F(ImageFilesTest, ContainersAreRecognisedByTheirTypeAndWords) {
    std::string upper_envelope = container_text("ESAP");
    // Upper-cases the envelope key by replacing its first occurrence, which is 10 characters long.
    upper_envelope.replace(upper_envelope.find("kxsettings"), 10, "KXSETTINGS");
    struct Case {
        const char* why;
        std::string text;
        bool container;
    };
    const Case cases[] = {
        {"ESAP", container_text("ESAP"), true},
        {"type in other case with blanks", container_text("  esap\t"), true},
        {"envelope in upper case", upper_envelope, true},
        {"another type", container_text("ESAX"), false},
        {"the words in text that is not JSON", "kxsettings encryptedfile ESAP", false},
    };
    for (const Case& c : cases) {
        // Every case reuses one file name. "ESAP" and "ESAX" texts have the same length, so
        // without touch_later the previous case's cached answer could stand, as
        // TheContainerCacheFollowsTheFile shows.
        const std::string path = text_file("case.kxenc", c.text);
        touch_later(path);
        EXPECT_EQ(files.is_encrypted_image(path), c.container) << c.why;
    }
    // A plain image made from a default spec is not a container.
    EXPECT_FALSE(files.is_encrypted_image(image_file({})));
}

TEST_F(ImageFilesTest, TheContainerCacheFollowsTheFile) {
    const std::string path = text_file("sealed.kxenc", container_text("ESAP"));
    ASSERT_TRUE(files.is_encrypted_image(path));

    // Same size and time: the cached answer stands until the file changes.
    const auto stamp = fs::last_write_time(path);
    write(path, container_text("ESAX"));
    // Puts the old stamp back. With the length also unchanged, the file looks the same to the
    // cache.
    fs::last_write_time(path, stamp);
    EXPECT_TRUE(files.is_encrypted_image(path));
    touch_later(path);
    // A newer stamp forces a reread, and the ESAX type is now rejected.
    EXPECT_FALSE(files.is_encrypted_image(path));

    write(path, container_text("ESAP"));
    touch_later(path);
    EXPECT_TRUE(files.is_encrypted_image(path));
    // After removal the cached yes is not reused, and summary reports the file as missing.
    fs::remove(path);
    EXPECT_FALSE(files.is_encrypted_image(path));
    EXPECT_EQ(files.summary(path).code, k_file_missing);
}

TEST_F(ImageFilesTest, ContainerSummaryIsItsDecodedContentSummary) {
    // The summary is stored as padded base64, and summary() must return the decoded bytes
    // unchanged.
    const std::string path = text_file("sealed.kxenc", container_text("ESAP", base64_padded(k_summary_of_container)));
    const TextResult summary = files.summary(path);
    ASSERT_EQ(summary.code, k_ok);
    EXPECT_EQ(summary.text, k_summary_of_container);
    EXPECT_EQ(summary_value(summary.text, "image_description").text, "sealed");
    EXPECT_EQ(summary_integer(summary.text, "image_size"), 4096);
}

TEST_F(ImageFilesTest, ContainerMetadataNeedsAKeyFileAndEncryption) {
    const std::string path = text_file("sealed.kxenc", container_text("ESAP"));
    // Container metadata is refused first for lack of a key file.
    EXPECT_EQ(files.metadata(path).code, k_no_key_file);

    EXPECT_EQ(files.choose_key_file(dir.file("missing.kxkey")), k_file_missing);
    // A file that is not a settings document is refused and leaves no key file chosen.
    EXPECT_EQ(files.choose_key_file(text_file("plain.txt", "just some words, no document")), k_not_settings_document);
    EXPECT_EQ(files.chosen_key_file(), "");
    // A key file here needs only the kxsettings envelope. Once it is chosen, metadata moves on to
    // k_no_encryption.
    const std::string key = text_file("line3.kxkey", R"({"kxsettings":{"overview":{"filetype":"kxfilekey"}}})");
    EXPECT_EQ(files.choose_key_file(key), k_ok);
    EXPECT_EQ(files.chosen_key_file(), key);
    EXPECT_EQ(files.metadata(path).code, k_no_encryption);

    // An empty path is accepted and clears the choice, which brings back k_no_key_file.
    EXPECT_EQ(files.choose_key_file(""), k_ok);
    EXPECT_EQ(files.chosen_key_file(), "");
    EXPECT_EQ(files.metadata(path).code, k_no_key_file);
}

TEST_F(ImageFilesTest, KeyFileIdentityComesOnlyFromAContainer) {
    // The identity is the three encryption_info fields that container_text writes.
    const auto identity = files.key_file_identity(text_file("sealed.kxenc", container_text("ESAP")));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->unique_id, "kxk-00000001");
    EXPECT_EQ(identity->object_name, "Line 3 key");
    EXPECT_EQ(identity->last_saved_file_name, "/keys/line3.kxkey");
    // Plain images and missing files give no identity.
    EXPECT_FALSE(files.key_file_identity(image_file({})));
    EXPECT_FALSE(files.key_file_identity(dir.file("missing")));
}

TEST_F(ImageFilesTest, ScriptFileIsTheWholeDecodedScript) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
    // Each script is shorter than the prefill, so reading back exactly the script proves the old
    // bytes are gone.
    const std::string output = text_file("script.bin", std::string(1000, 'o'));  // replaced, not overwritten in part
    // Lengths 0 to 3 cover every remainder of the length by 3 in the base64 encoding, and
    // every_byte covers all 256 byte values.
    for (const std::string& script : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), every_byte}) {
        ASSERT_TRUE(write_script_file(maker::default_configuration("", script), output));
        EXPECT_EQ(read(output), script) << script.size();
    }
    const std::string never = dir.file("never.bin");
    // The four rejects are: no script_file, a script_file that is not base64, text that is not
    // JSON, and a script_file outside image_configuration.
    for (const char* cfg : {R"({"image_configuration":{}})", R"({"image_configuration":{"script_file":"a*b"}})",
                            "not json", R"({"script_file":"YQ"})"}) {
        EXPECT_FALSE(write_script_file(cfg, never)) << cfg;
        // A failed write must not leave even an empty output file behind.
        EXPECT_FALSE(fs::exists(never)) << cfg;
    }
}

TEST_F(ImageFilesTest, AnImageOfTwoMegabytesOfTextLoadsWhole) {
    maker::ImageSpec spec;
    // Sixteen 64 KiB blocks push the file past two million bytes, as the next line checks.
    for (std::uint32_t i = 0; i < 16; ++i) spec.blocks.push_back(maker::pattern(64 * 1024, i));
    const std::string path = image_file(spec);
    ASSERT_GT(fs::file_size(path), 2'000'000u);
    const TextResult summary = files.summary(path);
    ASSERT_EQ(summary.code, k_ok);
    // Sixteen blocks are reported as 17.
    EXPECT_EQ(summary_integer(summary.text, "number_of_algorithm_blocks"), 17);
    EXPECT_EQ(summary_integer(summary.text, "image_size"), static_cast<std::int64_t>(maker::build_image(spec).size()));
}

}  // namespace
