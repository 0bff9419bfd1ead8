// SPDX-License-Identifier: MIT
#pragma once

// The encryption companion library, found and bound by name at run time. The
// SDK never links it: without it every cryptographic operation fails and the
// rest of the library works as before.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kexxon_encryption.h"
#include "platform/dynamic_library.h"

namespace kestrel::device::encryption {

using Bytes = std::vector<std::uint8_t>;

// Results of load().
inline constexpr int k_loaded = 0;
inline constexpr int k_unusable = 241;   // an entry point is missing or the version is too old
inline constexpr int k_not_found = 242;  // no candidate file could be loaded

inline constexpr const char* k_companion_file = "kexxonEncryption.dll";

// Where the companion is looked for, in order: the bare file name (the
// system search path), the SDK's folder, its parent, that folder's parent
// when the parent's path holds "IMAGECREATION" (any case), and the
// "kestrelControl/controlsdk/deploy" folder under the last folder reached.
std::vector<std::string> companion_candidates(const std::string& own_folder);

struct RsaKeyPair {
    std::string public_key;
    std::string private_key;
};

struct AesKey {
    std::string key;
    std::string iv;
};

class EncryptionCompanion {
public:
    // Tries the candidates in order until one loads; an unusable library is
    // released again (and the search ends there, as it found the file).
    int load(const std::vector<std::string>& candidates);
    void unload() noexcept;
    bool loaded() const noexcept { return library_.loaded(); }
    const std::string& path() const noexcept { return library_.path(); }

    // Nothing when not loaded or the companion reports a failure.
    std::optional<RsaKeyPair> generate_rsa_key_pair() const;
    std::optional<AesKey> generate_aes_key() const;
    std::optional<Bytes> encrypt_rsa(std::span<const std::uint8_t> input, const std::string& public_key) const;
    std::optional<Bytes> encrypt_aes(std::span<const std::uint8_t> input, const std::string& key,
                                     const std::string& iv) const;
    std::optional<Bytes> decrypt_aes(std::span<const std::uint8_t> input, const std::string& key,
                                     const std::string& iv) const;
    std::optional<std::string> base64_encode(std::span<const std::uint8_t> input) const;
    std::optional<Bytes> base64_decode(const std::string& text) const;

private:
    bool bind();
    bool usable_for(std::size_t input_length) const noexcept;
    // Runs an entry point that hands out bytes and takes a copy of them.
    template <typename Call>
    std::optional<Bytes> bytes_from(Call call) const;

    platform::DynamicLibrary library_;
    // Bound with the library and cleared with it; the entry points the SDK
    // requires but never calls are only checked for.
    struct Bound {
        KxGenerateRsaKeyPair generate_rsa_key_pair = nullptr;
        KxGenerateAesKey generate_aes_key = nullptr;
        KxEncryptRsa encrypt_rsa = nullptr;
        KxCryptAes encrypt_aes = nullptr;
        KxCryptAes decrypt_aes = nullptr;
        KxBase64Encode base64_encode = nullptr;
        KxBase64Decode base64_decode = nullptr;
        KxFreeMem free_memory = nullptr;
    } bound_;
};

}  // namespace kestrel::device::encryption
