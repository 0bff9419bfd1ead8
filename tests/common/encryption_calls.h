// SPDX-License-Identifier: MIT
#pragma once

// The encryption companion's entry points as tests call them: results
// copied into plain values and released at once, with the companion's own
// promises (nothing left behind on failure, the text length counting the
// zero) checked on every call.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kexxon_encryption.h"

namespace kestrel::test::kx {

using Bytes = std::vector<std::uint8_t>;

struct KxFree {
    void operator()(void* pointer) const { EXPECT_EQ(freeMemKXcrypt(pointer), 0); }
};
using Owned = std::unique_ptr<void, KxFree>;

// Inputs are never null, even when empty: the companion refuses a null pointer.
inline const std::uint8_t* data_of(const Bytes& bytes) {
    static const std::uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
}

// The output of `call(&output, &length)` as bytes; nothing when the call fails.
template <class Call>
std::optional<Bytes> bytes_of(Call call) {
    std::uint8_t* output = reinterpret_cast<std::uint8_t*>(1);
    std::int32_t length = -1;
    if (call(&output, &length) != 0) {
        EXPECT_EQ(output, nullptr) << "a failure leaves no pointer behind";
        return std::nullopt;
    }
    Owned owner(output);
    EXPECT_GE(length, 0);
    return Bytes(output, output + length);
}

struct AesKey {
    std::string key;
    std::string iv;
};

inline AesKey new_aes_key() {
    char* key = nullptr;
    char* iv = nullptr;
    EXPECT_EQ(generateAESKey(&key, &iv), 0);
    Owned key_owner(key), iv_owner(iv);
    return {key ? key : "", iv ? iv : ""};
}

struct RsaPair {
    std::string public_key;
    std::string private_key;
};

inline RsaPair new_rsa_pair() {
    char* public_key = nullptr;
    char* private_key = nullptr;
    std::int32_t public_length = 0;
    std::int32_t private_length = 0;
    EXPECT_EQ(generateRSAKeyPair(&public_key, &public_length, &private_key, &private_length), 0);
    Owned public_owner(public_key), private_owner(private_key);
    if (public_key == nullptr || private_key == nullptr) return {};
    return {std::string(public_key, public_length), std::string(private_key, private_length)};
}

inline std::string base64(const Bytes& bytes) {
    char* text = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(base64Encode(data_of(bytes), static_cast<std::int32_t>(bytes.size()), &text, &length), 0);
    Owned owner(text);
    if (text == nullptr) return {};
    EXPECT_EQ(static_cast<std::size_t>(length), std::string(text).size() + 1) << "the length counts the zero";
    return text;
}

inline std::optional<Bytes> aes(bool encrypt, const Bytes& input, const AesKey& key) {
    return bytes_of([&](std::uint8_t** out, std::int32_t* length) {
        auto* fn = encrypt ? encryptBufferWithAES : decryptBufferWithAES;
        return fn(data_of(input), static_cast<std::int32_t>(input.size()), out, length, key.key.c_str(),
                  key.iv.c_str());
    });
}

inline std::optional<Bytes> rsa(bool encrypt, const Bytes& input, const std::string& key) {
    return bytes_of([&](std::uint8_t** out, std::int32_t* length) {
        auto* fn = encrypt ? encryptBufferWithRSA : decryptBufferWithRSA;
        return fn(data_of(input), static_cast<std::int32_t>(input.size()), key.c_str(), out, length);
    });
}

}  // namespace kestrel::test::kx
