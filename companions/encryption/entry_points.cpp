// SPDX-License-Identifier: MIT
// The encryption companion (libkexxonEncryption.so): the C entry points the
// SDK binds by name, over OpenSSL 3's libcrypto.
//
// Our choices, which the SDK and the simulated programmer rely on:
// - symmetric: AES-256-GCM. The key text is base64 of 32 bytes, the IV text
//   base64 of 12 bytes, used as the GCM nonce. The output is the ciphertext
//   (as long as the input) followed by the 16-byte tag; decryption fails
//   unless the tag verifies, so a changed byte anywhere is refused.
// - asymmetric: RSA-2048 key pairs, written as PEM "PUBLIC KEY"
//   (SubjectPublicKeyInfo) and "PRIVATE KEY" (PKCS#8). Encryption is OAEP
//   with SHA-256 and MGF1-SHA-256, which carries at most 190 bytes; key
//   texts with the base64 body on one line are read as well as wrapped ones.
// - randomness: keys from RAND_priv_bytes, IVs from RAND_bytes.
// - base64: standard alphabet with padding and no line breaks; the reader
//   also takes blanks, line breaks and a missing padding.
// - the entry points nobody calls yet are real: GCM with the caller's raw
//   key (16, 24 or 32 bytes) and IV, SHA-256, the RSA exponent and modulus
//   as upper-case hexadecimal, and RSA-PSS signatures over SHA-256.
//
// Every entry point returns 0 on success and non-zero otherwise; null
// pointers, negative lengths and results too long for an int32 are failures,
// never crashes, and nothing is thrown across the boundary. Out parameters
// are cleared first, so a failure never leaves a stale pointer behind.
#include <openssl/rand.h>

#include <limits>
#include <new>

#include "crypto_parts.h"

#pragma GCC visibility push(default)
#include "kexxon_encryption.h"
#pragma GCC visibility pop

using namespace kexxon::crypto;

namespace {

constexpr std::uint32_t k_version = 0x00020000;
constexpr std::size_t k_aes_key_bytes = 32;
constexpr std::size_t k_gcm_iv_bytes = 12;
constexpr std::size_t k_int32_max = std::numeric_limits<std::int32_t>::max();

template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return k_no_memory;
    } catch (...) {
        return k_internal;
    }
}

template <class Pointer>
void clear(Pointer** out, std::int32_t* length = nullptr) {
    if (out != nullptr) *out = nullptr;
    if (length != nullptr) *length = 0;
}

std::optional<ByteView> input_bytes(const std::uint8_t* input, std::int32_t length) {
    if (input == nullptr || length < 0) return std::nullopt;
    return ByteView(input, static_cast<std::size_t>(length));
}

// A key or IV text that decodes to exactly `bytes` bytes.
std::optional<Secret> decode_exact(const char* text, std::size_t bytes) {
    if (text == nullptr) return std::nullopt;
    auto decoded = base64_decode(text);
    if (!decoded || decoded->size() != bytes) return std::nullopt;
    return decoded;
}

std::optional<SecretText> random_text(std::size_t bytes, bool for_a_key) {
    Secret random(bytes);
    const int drawn = for_a_key ? RAND_priv_bytes(random.data(), static_cast<int>(bytes))
                                : RAND_bytes(random.data(), static_cast<int>(bytes));
    if (drawn != 1) return std::nullopt;
    return base64_encode(random);
}

int result_of(const std::optional<Secret>& bytes, std::uint8_t** output, std::int32_t* output_length) {
    return bytes ? hand_out(*bytes, output, output_length) : k_refused;
}

int aes_entry(bool encrypt, const std::uint8_t* input, std::int32_t input_length, std::uint8_t** output,
              std::int32_t* output_length, std::optional<Secret> key, std::optional<Secret> iv) {
    clear(output, output_length);
    const auto in = input_bytes(input, input_length);
    if (!in || !key || !iv || output == nullptr || output_length == nullptr) return k_bad_argument;
    return result_of(encrypt ? aes_gcm_encrypt(*in, *key, *iv) : aes_gcm_decrypt(*in, *key, *iv), output,
                     output_length);
}

std::optional<Secret> raw_bytes(const std::uint8_t* bytes, std::int32_t length) {
    const auto view = input_bytes(bytes, length);
    if (!view) return std::nullopt;
    return Secret(view->begin(), view->end());
}

int rsa_entry(bool encrypt, const std::uint8_t* input, std::int32_t input_length, const char* key_text,
              std::uint8_t** output, std::int32_t* output_length) {
    clear(output, output_length);
    const auto in = input_bytes(input, input_length);
    if (!in || key_text == nullptr || output == nullptr || output_length == nullptr) return k_bad_argument;
    const Pkey key = encrypt ? read_public_key(key_text) : read_private_key(key_text);
    if (!key) return k_bad_argument;
    return result_of(rsa_oaep(key.get(), *in, encrypt), output, output_length);
}

}  // namespace

extern "C" {

uint32_t getKXEncryptionDLLVersion(void) { return k_version; }

int generateRSAKeyPair(char** public_key, int32_t* public_length, char** private_key, int32_t* private_length) {
    return guarded([&] {
        clear(public_key, public_length);
        clear(private_key, private_length);
        if (public_key == nullptr || public_length == nullptr || private_key == nullptr || private_length == nullptr)
            return k_bad_argument;
        const Pkey key = generate_rsa_key();
        if (!key) return k_refused;
        const auto public_text = public_key_pem(key.get());
        const auto private_text = private_key_pem(key.get());
        if (!public_text || !private_text) return k_refused;
        return hand_out_texts(*public_text, public_key, public_length, *private_text, private_key, private_length);
    });
}

int generateAESKey(char** key, char** iv) {
    return guarded([&] {
        clear(key);
        clear(iv);
        if (key == nullptr || iv == nullptr) return k_bad_argument;
        const auto key_text = random_text(k_aes_key_bytes, true);
        const auto iv_text = random_text(k_gcm_iv_bytes, false);
        if (!key_text || !iv_text) return k_refused;
        return hand_out_texts(*key_text, key, nullptr, *iv_text, iv, nullptr);
    });
}

int encryptBufferWithRSA(const uint8_t* input, int32_t input_length, const char* public_key, uint8_t** output,
                         int32_t* output_length) {
    return guarded([&] { return rsa_entry(true, input, input_length, public_key, output, output_length); });
}

int decryptBufferWithRSA(const uint8_t* input, int32_t input_length, const char* private_key, uint8_t** output,
                         int32_t* output_length) {
    return guarded([&] { return rsa_entry(false, input, input_length, private_key, output, output_length); });
}

int encryptBufferWithAES(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                         const char* key, const char* iv) {
    return guarded([&] {
        return aes_entry(true, input, input_length, output, output_length, decode_exact(key, k_aes_key_bytes),
                         decode_exact(iv, k_gcm_iv_bytes));
    });
}

int decryptBufferWithAES(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                         const char* key, const char* iv) {
    return guarded([&] {
        return aes_entry(false, input, input_length, output, output_length, decode_exact(key, k_aes_key_bytes),
                         decode_exact(iv, k_gcm_iv_bytes));
    });
}

int encryptBufferWithAES_generic(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                                 const uint8_t* key, int32_t key_length, const uint8_t* iv, int32_t iv_length) {
    return guarded([&] {
        return aes_entry(true, input, input_length, output, output_length, raw_bytes(key, key_length),
                         raw_bytes(iv, iv_length));
    });
}

int decryptBufferWithAES_generic(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                                 const uint8_t* key, int32_t key_length, const uint8_t* iv, int32_t iv_length) {
    return guarded([&] {
        return aes_entry(false, input, input_length, output, output_length, raw_bytes(key, key_length),
                         raw_bytes(iv, iv_length));
    });
}

int base64Encode(const uint8_t* input, int32_t input_length, char** text, int32_t* text_length) {
    return guarded([&] {
        clear(text, text_length);
        const auto in = input_bytes(input, input_length);
        if (!in || text == nullptr || text_length == nullptr) return k_bad_argument;
        // The text and its terminating zero must be countable in an int32.
        if ((in->size() + 2) / 3 * 4 >= k_int32_max) return k_bad_argument;
        std::int32_t length = 0;
        if (int result = hand_out_text(base64_encode(*in), text, &length); result != k_ok) return result;
        *text_length = length + 1;
        return k_ok;
    });
}

int base64Decode(const char* text, uint8_t** output, int32_t* output_length) {
    return guarded([&] {
        clear(output, output_length);
        if (text == nullptr || output == nullptr || output_length == nullptr) return k_bad_argument;
        const auto bytes = base64_decode(text);
        return bytes ? hand_out(*bytes, output, output_length) : k_bad_argument;
    });
}

int freeMemKXcrypt(void* pointer) { return release(pointer); }

int computeSHAHash(const uint8_t* input, int32_t input_length, uint8_t** hash, int32_t* hash_length) {
    return guarded([&] {
        clear(hash, hash_length);
        const auto in = input_bytes(input, input_length);
        if (!in || hash == nullptr || hash_length == nullptr) return k_bad_argument;
        return result_of(sha256(*in), hash, hash_length);
    });
}

int getExponentAndModulusFromPublicRSAKey(const char* public_key, char** exponent, char** modulus) {
    return guarded([&] {
        clear(exponent);
        clear(modulus);
        if (public_key == nullptr || exponent == nullptr || modulus == nullptr) return k_bad_argument;
        const Pkey key = read_public_key(public_key);
        if (!key) return k_bad_argument;
        const auto e = rsa_parameter_hex(key.get(), "e");
        const auto n = rsa_parameter_hex(key.get(), "n");
        if (!e || !n) return k_refused;
        return hand_out_texts(*e, exponent, nullptr, *n, modulus, nullptr);
    });
}

int signMessage(const uint8_t* message, int32_t message_length, const char* private_key, uint8_t** signature,
                int32_t* signature_length) {
    return guarded([&] {
        clear(signature, signature_length);
        const auto in = input_bytes(message, message_length);
        if (!in || private_key == nullptr || signature == nullptr || signature_length == nullptr)
            return k_bad_argument;
        const Pkey key = read_private_key(private_key);
        if (!key) return k_bad_argument;
        return result_of(pss_sign(key.get(), *in), signature, signature_length);
    });
}

int verifySignature(const uint8_t* message, int32_t message_length, const uint8_t* signature, int32_t signature_length,
                    const char* public_key) {
    return guarded([&] {
        const auto in = input_bytes(message, message_length);
        const auto sig = input_bytes(signature, signature_length);
        if (!in || !sig || public_key == nullptr) return k_bad_argument;
        const Pkey key = read_public_key(public_key);
        if (!key) return k_bad_argument;
        return pss_verify(key.get(), *in, *sig) ? k_ok : k_refused;
    });
}

}  // extern "C"
