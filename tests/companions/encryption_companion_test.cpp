// SPDX-License-Identifier: MIT
// The encryption companion through its C entry points, as the SDK and the
// simulated programmer call them: round trips, refusal of anything changed
// or wrong, both PEM layouts, the programmer family key pair, and inputs that
// must fail without harm.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/family_public_key.h"
#include "family_private_key.h"
#include "common/encryption_calls.h"

namespace {

using namespace kestrel::test::kx;

Bytes pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The same PEM with its base64 body joined onto one line.
std::string one_line(const std::string& pem) {
    const std::size_t body = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    std::string joined;
    for (char c : pem.substr(body, end - body))
        if (c != '\n') joined += c;
    return pem.substr(0, body) + joined + "\n" + pem.substr(end);
}

std::string encode(const Bytes& bytes) { return base64(bytes); }

std::optional<Bytes> decode(const char* text) {
    return bytes_of([&](std::uint8_t** out, std::int32_t* length) { return base64Decode(text, out, length); });
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(EncryptionCompanion, VersionIsOneTheSdkAccepts) {
    EXPECT_GT(getKXEncryptionDLLVersion(), KEXXON_ENCRYPTION_MIN_VERSION_EXCLUSIVE);
}

TEST(EncryptionCompanion, Base64RoundTripsAndReadsReflowedText) {
    for (std::size_t length : {0, 1, 2, 3, 16, 17, 1000}) {
        const Bytes bytes = pattern(length);
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(decode(text.c_str()), bytes) << length;
    }
    EXPECT_EQ(encode(text_bytes("f")), "Zg==");
    EXPECT_EQ(encode(text_bytes("fooba")), "Zm9vYmE=");
    EXPECT_EQ(encode(text_bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(decode(" Zm9v\r\nYmE\n"), text_bytes("fooba")) << "blanks, line breaks, no padding";
    EXPECT_EQ(decode("Zg"), text_bytes("f"));
    for (const char* bad : {"Z", "Zm9v!", "Zg==Zg==", "Z===", "Zg=a", "Zm9vY"}) EXPECT_EQ(decode(bad), std::nullopt) << bad;
}

TEST(EncryptionCompanion, AesRoundTripsAndRefusesAnyChangedByteOrWrongKey) {
    const AesKey key = new_aes_key();
    for (std::size_t length : {0, 1, 16, 17, 1000}) {
        const Bytes plain = pattern(length);
        const auto sealed = aes(true, plain, key);
        ASSERT_TRUE(sealed);
        ASSERT_EQ(sealed->size(), length + 16) << "the ciphertext and then the tag";
        EXPECT_EQ(aes(false, *sealed, key), plain) << length;
        std::vector<std::size_t> flips = {sealed->size() - 1};  // the tag's last byte
        if (length > 0) flips.push_back(0);
        for (std::size_t at : flips) {
            Bytes changed = *sealed;
            changed[at] ^= 0x01;
            EXPECT_EQ(aes(false, changed, key), std::nullopt) << "length " << length << ", byte " << at;
        }
        EXPECT_EQ(aes(false, *sealed, new_aes_key()), std::nullopt) << "another key";
        EXPECT_EQ(aes(false, *sealed, {key.key, new_aes_key().iv}), std::nullopt) << "another IV";
    }
}

TEST(EncryptionCompanion, RsaKeysAreReadWithTheBodyOnOneLineOrWrapped) {
    const RsaPair pair = new_rsa_pair();
    ASSERT_EQ(pair.public_key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    ASSERT_EQ(pair.private_key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    ASSERT_NE(one_line(pair.public_key), pair.public_key) << "the generated key is wrapped";
    const Bytes secret = text_bytes("a symmetric key text, then its zero");
    for (const std::string& public_key : {pair.public_key, one_line(pair.public_key)}) {
        const auto sealed = rsa(true, secret, public_key);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 256u);
        EXPECT_EQ(rsa(false, *sealed, pair.private_key), secret);
        EXPECT_EQ(rsa(false, *sealed, one_line(pair.private_key)), secret);
        EXPECT_EQ(rsa(false, *sealed, new_rsa_pair().private_key), std::nullopt) << "another key";
    }
    EXPECT_EQ(rsa(true, pattern(190), pair.public_key)->size(), 256u) << "the most OAEP-SHA-256 carries";
    EXPECT_EQ(rsa(true, pattern(191), pair.public_key), std::nullopt);
}

TEST(EncryptionCompanion, TheFamilyPublicKeyEncryptsWhatTheSimulatorsPrivateKeyOpens) {
    const std::string family_key = kestrel::device::encryption::k_family_public_key;
    ASSERT_EQ(family_key.size(), 444u) << "one base64 line between the armour lines";
    const Bytes secret = text_bytes(new_aes_key().key + std::string(1, '\0'));
    const auto sealed = rsa(true, secret, family_key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(rsa(false, *sealed, kestrel::sim::k_family_private_key), secret);
}

TEST(EncryptionCompanion, GeneratedKeysDifferEachCall) {
    const AesKey first = new_aes_key();
    const AesKey second = new_aes_key();
    EXPECT_NE(first.key, second.key);
    EXPECT_NE(first.iv, second.iv);
    EXPECT_EQ(decode(first.key.c_str())->size(), 32u);
    EXPECT_EQ(decode(first.iv.c_str())->size(), 12u);
    const RsaPair a = new_rsa_pair();
    const RsaPair b = new_rsa_pair();
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_NE(a.private_key, b.private_key);
}

TEST(EncryptionCompanion, BadInputsFailCleanly) {
    const AesKey key = new_aes_key();
    const std::string public_key = kestrel::device::encryption::k_family_public_key;
    const Bytes input = pattern(20);
    std::uint8_t* out = nullptr;
    std::int32_t length = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"AES null input", [&] { return encryptBufferWithAES(nullptr, 4, &out, &length, key.key.c_str(), key.iv.c_str()); }},
        {"AES negative length", [&] { return encryptBufferWithAES(input.data(), -1, &out, &length, key.key.c_str(), key.iv.c_str()); }},
        {"AES null output", [&] { return encryptBufferWithAES(input.data(), 4, nullptr, &length, key.key.c_str(), key.iv.c_str()); }},
        {"AES null key", [&] { return encryptBufferWithAES(input.data(), 4, &out, &length, nullptr, key.iv.c_str()); }},
        {"AES key text of 16 bytes", [&] { return encryptBufferWithAES(input.data(), 4, &out, &length, "AAAAAAAAAAAAAAAAAAAAAA==", key.iv.c_str()); }},
        {"AES IV that is not base64", [&] { return encryptBufferWithAES(input.data(), 4, &out, &length, key.key.c_str(), "not*base64"); }},
        {"AES decrypt shorter than a tag", [&] { return decryptBufferWithAES(input.data(), 15, &out, &length, key.key.c_str(), key.iv.c_str()); }},
        {"RSA garbage key text", [&] { return encryptBufferWithRSA(input.data(), 4, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", &out, &length); }},
        {"RSA no armour", [&] { return encryptBufferWithRSA(input.data(), 4, "hello", &out, &length); }},
        {"RSA private key where a public one belongs", [&] { return encryptBufferWithRSA(input.data(), 4, kestrel::sim::k_family_private_key, &out, &length); }},
        {"RSA public key where a private one belongs", [&] { return decryptBufferWithRSA(input.data(), 4, public_key.c_str(), &out, &length); }},
        {"RSA null key", [&] { return encryptBufferWithRSA(input.data(), 4, nullptr, &out, &length); }},
        {"RSA negative length", [&] { return encryptBufferWithRSA(input.data(), -5, public_key.c_str(), &out, &length); }},
        {"base64 null input", [&] { char* text = nullptr; return base64Encode(nullptr, 1, &text, &length); }},
        {"base64 null text", [&] { return base64Decode(nullptr, &out, &length); }},
        {"key generation null out", [&] { char* k = nullptr; return generateAESKey(&k, nullptr); }},
        {"key pair null length", [&] { char* a = nullptr; char* b = nullptr; return generateRSAKeyPair(&a, nullptr, &b, &length); }},
        {"free null", [&] { return freeMemKXcrypt(nullptr); }},
        {"generic AES key of 20 bytes", [&] { return encryptBufferWithAES_generic(input.data(), 4, &out, &length, input.data(), 20, input.data(), 12); }},
        {"generic AES empty IV", [&] { return encryptBufferWithAES_generic(input.data(), 4, &out, &length, input.data(), 16, input.data(), 0); }},
        {"hash negative length", [&] { return computeSHAHash(input.data(), -1, &out, &length); }},
        {"exponent of garbage", [&] { char* e = nullptr; char* n = nullptr; return getExponentAndModulusFromPublicRSAKey("x", &e, &n); }},
        {"signature with a public key", [&] { return signMessage(input.data(), 4, public_key.c_str(), &out, &length); }},
    };
    for (const Case& c : cases) {
        out = nullptr;
        EXPECT_NE(c.call(), 0) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
}

TEST(EncryptionCompanion, TheEntryPointsTheSdkDoesNotCallWorkToo) {
    const auto hash = bytes_of([](std::uint8_t** out, std::int32_t* length) {
        return computeSHAHash(reinterpret_cast<const std::uint8_t*>("abc"), 3, out, length);
    });
    EXPECT_EQ(encode(*hash), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=") << "SHA-256 of abc";

    // The generic pair with our key and IV gives what the text-keyed pair gives.
    const AesKey key = new_aes_key();
    const Bytes raw_key = *decode(key.key.c_str());
    const Bytes raw_iv = *decode(key.iv.c_str());
    const Bytes plain = pattern(100);
    const auto sealed = bytes_of([&](std::uint8_t** out, std::int32_t* length) {
        return encryptBufferWithAES_generic(plain.data(), 100, out, length, raw_key.data(), 32, raw_iv.data(), 12);
    });
    EXPECT_EQ(sealed, aes(true, plain, key));
    const auto opened = bytes_of([&](std::uint8_t** out, std::int32_t* length) {
        return decryptBufferWithAES_generic(sealed->data(), static_cast<std::int32_t>(sealed->size()), out, length,
                                            raw_key.data(), 32, raw_iv.data(), 12);
    });
    EXPECT_EQ(opened, plain);

    char* exponent = nullptr;
    char* modulus = nullptr;
    ASSERT_EQ(getExponentAndModulusFromPublicRSAKey(kestrel::device::encryption::k_family_public_key, &exponent, &modulus), 0);
    Owned exponent_owner(exponent), modulus_owner(modulus);
    EXPECT_STREQ(exponent, "010001");
    EXPECT_EQ(std::string(modulus).size(), 512u);
    EXPECT_EQ(std::string(modulus).find_first_not_of("0123456789ABCDEF"), std::string::npos);

    const Bytes message = text_bytes("image key 7");
    const auto signature = bytes_of([&](std::uint8_t** out, std::int32_t* length) {
        return signMessage(message.data(), 11, kestrel::sim::k_family_private_key, out, length);
    });
    ASSERT_TRUE(signature);
    const auto verify = [&](const Bytes& text) {
        return verifySignature(text.data(), static_cast<std::int32_t>(text.size()), signature->data(),
                               static_cast<std::int32_t>(signature->size()), kestrel::device::encryption::k_family_public_key);
    };
    EXPECT_EQ(verify(message), 0);
    EXPECT_NE(verify(text_bytes("image key 8")), 0);
}

}  // namespace
