// SPDX-License-Identifier: MIT
#include "sealed_texts.h"

#include <memory>

#include "kexxon_encryption.h"
#include "wire.h"

namespace kestrel::sim::sealed {

namespace {

// Buffers the encryption library allocates are handed back to its own release function when their
// owner goes.
struct KxFree {
    void operator()(void* pointer) const noexcept { freeMemKXcrypt(pointer); }
};
template <class T>
using KxOwned = std::unique_ptr<T, KxFree>;

// The text is copied into a std::string so the library gets a terminated string; a nonzero return
// means the decode failed.
std::optional<std::string> decoded_bytes(std::string_view encoded) {
    const std::string text(encoded);
    std::uint8_t* output = nullptr;
    std::int32_t length = 0;
    if (base64Decode(text.c_str(), &output, &length) != 0) return std::nullopt;
    // The buffer is released only after the returned string has copied it.
    const KxOwned<std::uint8_t> owner(output);
    return std::string(reinterpret_cast<const char*>(output), static_cast<std::size_t>(length));
}

// The envelope's content, when its framing and CRC hold.
std::optional<std::string> unframe(std::span<const std::uint8_t> framed) {
    if (framed.size() < k_envelope_header_bytes) return std::nullopt;
    if (wire::get32(framed, k_envelope_magic_offset) != k_envelope_magic) return std::nullopt;
    const std::size_t length = wire::get32(framed, k_envelope_length_offset);
    // Content must be non-empty, shorter than the whole frame and fit after the header; bytes past
    // `length`, such as padding, are ignored.
    if (length == 0 || length >= framed.size() || framed.size() - k_envelope_header_bytes < length) return std::nullopt;
    const auto content = framed.subspan(k_envelope_header_bytes, length);
    // The CRC covers the content alone, not the header.
    if (crc32(content) != wire::get32(framed, k_envelope_crc_offset)) return std::nullopt;
    return std::string(content.begin(), content.end());
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        // Bit by bit, least significant first; crc starts at zero and gets no final inversion, so
        // only a checksum made the same way will match.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

std::uint32_t crc32(std::string_view text) {
    return crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> base64_decode(std::string_view text) { return decoded_bytes(text); }

std::optional<std::string> open_envelope(std::string_view encoded, const std::string& key, const std::string& iv) {
    const auto sealed = decoded_bytes(encoded);
    // A sealed buffer too short to hold even the envelope header is refused before decryption.
    if (!sealed || sealed->size() < k_envelope_header_bytes) return std::nullopt;
    std::uint8_t* output = nullptr;
    std::int32_t length = 0;
    if (decryptBufferWithAES(reinterpret_cast<const std::uint8_t*>(sealed->data()),
                             static_cast<std::int32_t>(sealed->size()), &output, &length, key.c_str(), iv.c_str()) != 0)
        return std::nullopt;
    const KxOwned<std::uint8_t> owner(output);
    // The decrypted bytes must still pass the envelope's framing and CRC check.
    return unframe(std::span(output, static_cast<std::size_t>(length)));
}

std::optional<std::string> open_rsa_text(std::string_view encoded, const std::string& private_key) {
    const auto sealed = decoded_bytes(encoded);
    if (!sealed) return std::nullopt;
    std::uint8_t* output = nullptr;
    std::int32_t length = 0;
    if (decryptBufferWithRSA(reinterpret_cast<const std::uint8_t*>(sealed->data()),
                             static_cast<std::int32_t>(sealed->size()), private_key.c_str(), &output, &length) != 0)
        return std::nullopt;
    const KxOwned<std::uint8_t> owner(output);
    std::string text(reinterpret_cast<const char*>(output), static_cast<std::size_t>(length));
    // One trailing NUL, if the plaintext carries one, is dropped from the text.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<KeyPair> new_key_pair() {
    char* public_key = nullptr;
    char* private_key = nullptr;
    std::int32_t public_length = 0;
    std::int32_t private_length = 0;
    // On failure nothing is returned and both key texts stay with the caller's fallback.
    if (generateRSAKeyPair(&public_key, &public_length, &private_key, &private_length) != 0) return std::nullopt;
    const KxOwned<char> public_owner(public_key);
    const KxOwned<char> private_owner(private_key);
    // Lengths come from the library, so the keys are copied by length, not up to a terminator;
    // both buffers are released after copying.
    return KeyPair{std::string(public_key, static_cast<std::size_t>(public_length)),
                   std::string(private_key, static_cast<std::size_t>(private_length))};
}

}  // namespace kestrel::sim::sealed
