// SPDX-License-Identifier: MIT
// A companion whose "cipher" leaves the bytes as they are, so the fuzzer's
// input reaches the SDK's own parsing of what a companion hands back (base64,
// the envelope, the CRCs) instead of stopping at an authentication tag.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kexxon_encryption.h"
#include "support/base64.h"

namespace {

// Copies length bytes into a fresh malloc block one byte longer and zero-terminates it, so one
// routine serves both binary buffers and C strings. The reported count excludes the terminator. It
// returns 1 if either output pointer is null or the allocation fails, and 0 otherwise; the block
// is meant to go back through freeMemKXcrypt.
template <typename T>
int hand_out(const void* bytes, std::size_t length, T** output, std::int32_t* output_length) {
    if (!output || !output_length) return 1;
    *output = static_cast<T*>(std::malloc(length + 1));
    if (!*output) return 1;
    // The copy is skipped for length 0 because same_bytes lets a null input through in that case.
    if (length) std::memcpy(*output, bytes, length);
    reinterpret_cast<char*>(*output)[length] = 0;
    *output_length = static_cast<std::int32_t>(length);
    return 0;
}

// Rejects a negative length, or a null input with a nonzero length, and otherwise hands back an
// unchanged copy. A null input of length 0 yields a block holding only the terminator, with a
// length of 0.
int same_bytes(const std::uint8_t* input, std::int32_t length, std::uint8_t** output, std::int32_t* output_length) {
    if ((!input && length) || length < 0) return 1;
    return hand_out(input, static_cast<std::size_t>(length), output, output_length);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) uint32_t getKXEncryptionDLLVersion(void) { return 0x00020000; }
// Key generation, RSA and the other exports that carry no bytes through all fail with status 1, so
// any SDK path that needs real cryptography stops at its own error handling.
__attribute__((visibility("default"))) int generateRSAKeyPair(char**, int32_t*, char**, int32_t*) { return 1; }
__attribute__((visibility("default"))) int generateAESKey(char**, char**) { return 1; }
__attribute__((visibility("default"))) int encryptBufferWithRSA(const uint8_t*, int32_t, const char*, uint8_t**, int32_t*) { return 1; }
__attribute__((visibility("default"))) int decryptBufferWithRSA(const uint8_t*, int32_t, const char*, uint8_t**, int32_t*) { return 1; }
// Encryption and decryption both return the input unchanged and ignore the key and vector strings.
// An encrypted file's bytes therefore reach the SDK's envelope and CRC parsing exactly as written.
__attribute__((visibility("default"))) int encryptBufferWithAES(const uint8_t* input, int32_t length, uint8_t** output,
                                                                int32_t* output_length, const char*, const char*) {
    return same_bytes(input, length, output, output_length);
}
__attribute__((visibility("default"))) int decryptBufferWithAES(const uint8_t* input, int32_t length, uint8_t** output,
                                                                int32_t* output_length, const char*, const char*) {
    return same_bytes(input, length, output, output_length);
}
__attribute__((visibility("default"))) int base64Encode(const uint8_t* input, int32_t length, char** text,
                                                        int32_t* text_length) {
    // Uses the same length and null checks as same_bytes before encoding.
    if ((!input && length) || length < 0) return 1;
    const std::string encoded = kestrel::support::base64_encoded(
        std::string_view(reinterpret_cast<const char*>(input), static_cast<std::size_t>(length)));
    const int status = hand_out(encoded.data(), encoded.size(), text, text_length);
    if (status == 0) ++*text_length;  // counts the terminating zero
    return status;
}
__attribute__((visibility("default"))) int base64Decode(const char* text, uint8_t** output, int32_t* output_length) {
    if (!text) return 1;
    // When base64_decoded yields no value, nothing is allocated and 1 is returned. Unlike
    // base64Encode, the length reported here does not count the terminator.
    const auto decoded = kestrel::support::base64_decoded(text);
    if (!decoded) return 1;
    return hand_out(decoded->data(), decoded->size(), output, output_length);
}
__attribute__((visibility("default"))) int freeMemKXcrypt(void* pointer) {
    // Every block handed out comes from malloc in hand_out, so free is the matching release; a
    // null pointer is a no-op.
    std::free(pointer);
    return 0;
}
// The generic AES variants, hashing, key extraction, signing and verification are not needed to
// pass bytes through, and report failure.
__attribute__((visibility("default"))) int encryptBufferWithAES_generic(const uint8_t*, int32_t, uint8_t**, int32_t*, const uint8_t*, int32_t, const uint8_t*, int32_t) { return 1; }
__attribute__((visibility("default"))) int decryptBufferWithAES_generic(const uint8_t*, int32_t, uint8_t**, int32_t*, const uint8_t*, int32_t, const uint8_t*, int32_t) { return 1; }
__attribute__((visibility("default"))) int computeSHAHash(const uint8_t*, int32_t, uint8_t**, int32_t*) { return 1; }
__attribute__((visibility("default"))) int getExponentAndModulusFromPublicRSAKey(const char*, char**, char**) { return 1; }
__attribute__((visibility("default"))) int signMessage(const uint8_t*, int32_t, const char*, uint8_t**, int32_t*) { return 1; }
__attribute__((visibility("default"))) int verifySignature(const uint8_t*, int32_t, const uint8_t*, int32_t, const char*) { return 1; }
}
