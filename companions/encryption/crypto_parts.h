// SPDX-License-Identifier: MIT
#pragma once

// The pieces behind the companion's C entry points: buffers handed to the
// caller, base64, RSA keys in PEM form, and the ciphers. Nothing here is
// exported; the entry points (entry_points.cpp) are the only way in, and
// they catch whatever these throw.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kexxon::crypto {

// Result codes of the entry points (0 is success, as the callers expect).
inline constexpr int k_ok = 0;
inline constexpr int k_bad_argument = 1;  // null pointer, negative or oversized length, unreadable text
inline constexpr int k_refused = 2;       // the key, the cipher or the tag said no
inline constexpr int k_no_memory = 3;
inline constexpr int k_internal = 4;      // anything unexpected, caught at the boundary

// Key material passes through these buffers, so whatever they held is wiped
// before the memory goes back: plaintexts, keys and key texts alike.
template <class T>
struct CleansingAllocator : std::allocator<T> {
    using value_type = T;
    CleansingAllocator() = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = CleansingAllocator<U>;
    };
    void deallocate(T* pointer, std::size_t count) noexcept {
        OPENSSL_cleanse(pointer, count * sizeof(T));
        std::allocator<T>::deallocate(pointer, count);
    }
};

using Secret = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using SecretText = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;
using ByteView = std::span<const std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- buffers handed to the caller (handout.cpp) ----
// Copies `bytes` into memory the caller gives back through release(); the
// length must fit an int32. Texts get a terminating zero after `size` bytes.
int hand_out(ByteView bytes, std::uint8_t** out, std::int32_t* length);
int hand_out_text(std::string_view text, char** out, std::int32_t* length);
// Both texts or, on any failure, neither.
int hand_out_texts(std::string_view first, char** first_out, std::int32_t* first_length, std::string_view second,
                   char** second_out, std::int32_t* second_length);
// Wipes and frees what hand_out gave; non-zero for null and for memory it did not give.
int release(void* pointer) noexcept;

// ---- base64, standard alphabet (base64.cpp) ----
SecretText base64_encode(ByteView bytes);
// Tolerates blanks and line breaks anywhere and missing padding; nothing
// for any other character, misplaced padding or a length no encoder makes.
std::optional<Secret> base64_decode(std::string_view text);

// ---- RSA keys (rsa_keys.cpp) ----
// PEM with the base64 body on one line or on many; nothing unless it holds an RSA key.
Pkey read_public_key(std::string_view pem);
Pkey read_private_key(std::string_view pem);
Pkey generate_rsa_key();
std::optional<SecretText> public_key_pem(EVP_PKEY* key);
std::optional<SecretText> private_key_pem(EVP_PKEY* key);
// The key's public parameter ("n", "e") as upper-case hexadecimal of its big-endian bytes.
std::optional<SecretText> rsa_parameter_hex(EVP_PKEY* key, const char* name);

// ---- ciphers (ciphers.cpp) ----
// AES-GCM for a 16-, 24- or 32-byte key; the output is the ciphertext
// followed by the 16-byte tag, and decryption fails unless the tag verifies.
std::optional<Secret> aes_gcm_encrypt(ByteView plain, ByteView key, ByteView iv);
std::optional<Secret> aes_gcm_decrypt(ByteView sealed, ByteView key, ByteView iv);
inline constexpr std::size_t k_gcm_tag_bytes = 16;
// RSA-OAEP with SHA-256 and MGF1-SHA-256; decryption needs the private key.
std::optional<Secret> rsa_oaep(EVP_PKEY* key, ByteView input, bool encrypt);
std::optional<Secret> sha256(ByteView bytes);
// RSA-PSS over SHA-256, salt as long as the digest.
std::optional<Secret> pss_sign(EVP_PKEY* key, ByteView message);
bool pss_verify(EVP_PKEY* key, ByteView message, ByteView signature);

}  // namespace kexxon::crypto
