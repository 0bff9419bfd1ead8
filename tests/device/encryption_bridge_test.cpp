// SPDX-License-Identifier: MIT
// The envelope's framing and the finding and binding of the encryption
// companion, with stand-in companions that answer other versions or lack an
// entry point.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "device/encryption_companion.h"
#include "device/envelope.h"
#include "support/checksums.h"

namespace {

using namespace kestrel::device::encryption;

// Checks the envelope that puts a 32-byte header before a text padded to a multiple of 16, the
// ordered paths searched for the encryption companion library, and how EncryptionCompanion loads
// and keeps such a library. frame, framed_length and unframe are checked against a hand-built
// header and against buffers with a byte or two changed. Libraries built in several forms show a
// version too old and a missing entry point being refused. A loaded library that fails every
// operation must give empty results, just like no library at all.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each size is 32 plus the text rounded up to 16: 0 gives the bare header, 16 stays at 48 with no
// extra padding block, 17 gives 64, and 1000 rounds to 1008 for 1040.
TEST(Envelope, FramedLengthIsThe32ByteHeaderAndTheTextRoundedUpTo16) {
    const struct {
        std::size_t plain, framed;
    } cases[] = {{0, 32}, {1, 48}, {15, 48}, {16, 48}, {17, 64}, {32, 64}, {33, 80}, {1000, 1040}};
    for (const auto& c : cases) {
        EXPECT_EQ(framed_length(c.plain), c.framed) << c.plain;
        EXPECT_EQ(frame(std::vector<std::uint8_t>(c.plain, 0x5A), {1, 2, 3, 4}).size(), c.framed) << c.plain;
    }
}

TEST(Envelope, HeaderHoldsTheRandomWordsMagicLengthsAndCrcBigEndian) {
    const auto text = bytes("Kestrel");
    const auto framed = frame(text, {0x01020304, 0x7FFFFFFE, 0, 5});
    const std::vector<std::uint8_t> header(framed.begin(), framed.begin() + 32);
    const std::uint32_t crc = kestrel::support::crc32(text);
    // Bytes 0 to 15 are the four words and 16 to 19 the magic. Bytes 20 to 23 hold the framed
    // length: 7 rounds to 16, plus 32, is 48. Bytes 24 to 27 hold the plain length 7, and 28 to 31
    // the CRC-32 of the plain text, each most significant byte first.
    const std::vector<std::uint8_t> expected{
        0x01, 0x02, 0x03, 0x04, 0x7F, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 5,     // random words
        0xAB, 0x45, 0x00, 0x01, 0, 0, 0, 48, 0, 0, 0, 7,                             // magic, framed, plain
        static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),  // CRC
        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    EXPECT_EQ(header, expected);
    EXPECT_EQ(std::vector<std::uint8_t>(framed.begin() + 32, framed.begin() + 39), text);
    // The 9 bytes that pad the 7 text bytes out to 16 are zeros.
    EXPECT_EQ(std::vector<std::uint8_t>(framed.begin() + 39, framed.end()), std::vector<std::uint8_t>(9, 0));
    EXPECT_EQ(unframe(framed), text);
}

TEST(Envelope, UnframeRefusesWhatAWrongKeyOrADamagedBufferGives) {
    // Twenty text bytes frame to 64, with the plain length in bytes 24 to 27; good must unframe,
    // so each refusal below comes from its own change alone.
    const auto good = frame(bytes("0123456789abcdef0123"), {9, 9, 9, 9});
    ASSERT_TRUE(unframe(good));
    auto with = [&](std::size_t offset, std::uint8_t value) {
        auto copy = good;
        copy[offset] = value;
        return copy;
    };
    // Byte 19 is the last magic byte and byte 27 the low byte of the plain length: 33 is one more
    // than the 32 bytes after the header, and 64 is the whole buffer. 0xFF in byte 24 makes the
    // length at least 0xFF000000; byte 31 is the CRC's low byte and byte 33 lies in the text.
    const struct {
        const char* what;
        std::vector<std::uint8_t> buffer;
    } cases[] = {
        {"shorter than the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 31)},
        {"wrong magic", with(19, 0x02)},
        {"length 0", [&] { auto b = with(27, 0); b[26] = 0; b[25] = 0; b[24] = 0; return b; }()},
        {"length reaching past the buffer", with(27, static_cast<std::uint8_t>(good.size() - 31))},
        {"length as long as the buffer", with(27, static_cast<std::uint8_t>(good.size()))},
        {"huge length", with(24, 0xFF)},
        {"CRC mismatch", with(31, static_cast<std::uint8_t>(good[31] ^ 1))},
        {"text changed", with(33, static_cast<std::uint8_t>(good[33] ^ 0x40))},
    };
    for (const auto& c : cases) EXPECT_FALSE(unframe(c.buffer)) << c.what;
}

TEST(Envelope, RandomWordsComeFromTheCryptographicSourceWithinTheirRange) {
    const auto first = envelope_random_words();
    const auto second = envelope_random_words();
    ASSERT_TRUE(first && second);
    // Two separate calls must not give the same four words.
    EXPECT_NE(*first, *second);
    for (const auto& words : {*first, *second})
        for (std::uint32_t word : words) EXPECT_LE(word, 2147483646u);
}

TEST(CompanionSearch, CandidatesFollowTheSearchOrder) {
    // The bare file name comes first, then the given folder, its parent, and a fixed deploy path
    // under that parent.
    EXPECT_EQ(companion_candidates("/opt/kx/lib"),
              (std::vector<std::string>{"libkexxonEncryption.so", "/opt/kx/lib/libkexxonEncryption.so",
                                        "/opt/kx/libkexxonEncryption.so",
                                        "/opt/kx/kestrelControl/controlsdk/deploy/libkexxonEncryption.so"}));
    // A parent folder inside an image creation tree is passed over for its own parent.
    EXPECT_EQ(companion_candidates("/srv/ImageCreation/bin"),
              (std::vector<std::string>{"libkexxonEncryption.so", "/srv/ImageCreation/bin/libkexxonEncryption.so",
                                        "/srv/ImageCreation/libkexxonEncryption.so", "/srv/libkexxonEncryption.so",
                                        "/srv/kestrelControl/controlsdk/deploy/libkexxonEncryption.so"}));
    EXPECT_EQ(companion_candidates(""), std::vector<std::string>{"libkexxonEncryption.so"});
}

std::string standin(const char* form) { return std::string(KESTREL_STANDIN_DIR) + "/" + form + "/libkexxonEncryption.so"; }

TEST(CompanionLoader, VersionAndEntryPointsDecideWhetherTheCompanionIsKept) {
    const struct {
        const char* form;
        int result;
    } cases[] = {{"too_old", k_unusable}, {"oldest_accepted", k_loaded}, {"without_signing", k_unusable}};
    for (const auto& c : cases) {
        EncryptionCompanion companion;
        EXPECT_EQ(companion.load({standin(c.form)}), c.result) << c.form;
        EXPECT_EQ(companion.loaded(), c.result == k_loaded) << c.form;
    }
    // A path in an empty temporary folder names no file, which gives k_not_found rather than
    // k_unusable.
    kestrel::testing::TempDir empty;
    EncryptionCompanion companion;
    EXPECT_EQ(companion.load({empty.file("libkexxonEncryption.so")}), k_not_found);
    EXPECT_FALSE(companion.loaded());
}

TEST(CompanionLoader, TheFirstFileFoundEndsTheSearch) {
    kestrel::testing::TempDir empty;
    EncryptionCompanion companion;
    // The missing first path is skipped, but too_old is found and refused and the search stops
    // there, so oldest_accepted after it is never tried.
    EXPECT_EQ(companion.load({empty.file("libkexxonEncryption.so"), standin("too_old"), standin("oldest_accepted")}),
              k_unusable);
    // The same object loads again after a refusal, and path() reports the file it kept.
    EXPECT_EQ(companion.load({empty.file("libkexxonEncryption.so"), standin("oldest_accepted")}), k_loaded);
    EXPECT_EQ(companion.path(), standin("oldest_accepted"));
}

TEST(CompanionLoader, AFailingOrMissingCompanionGivesNothingAndNeverCrashes) {
    EncryptionCompanion missing;
    EncryptionCompanion failing;
    // This one binds, but every operation in its library returns 1 and so fails.
    ASSERT_EQ(failing.load({standin("oldest_accepted")}), k_loaded);
    for (const EncryptionCompanion* companion : {&missing, &failing}) {
        // Each operation must give an empty result on both objects, whether no library is bound or
        // the bound one reports failure.
        EXPECT_FALSE(companion->generate_rsa_key_pair());
        EXPECT_FALSE(companion->generate_aes_key());
        EXPECT_FALSE(companion->encrypt_rsa(bytes("k"), "key"));
        EXPECT_FALSE(companion->encrypt_aes(bytes("text"), "key", "iv"));
        EXPECT_FALSE(companion->decrypt_aes(bytes("text"), "key", "iv"));
        EXPECT_FALSE(companion->base64_encode(bytes("text")));
        EXPECT_FALSE(companion->base64_decode("dGV4dA=="));
    }
}

}  // namespace
