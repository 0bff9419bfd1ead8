// SPDX-License-Identifier: MIT
#include "device/envelope.h"

#include "platform/secure_random.h"
#include "support/checksums.h"

namespace kestrel::device::encryption {

namespace {

// Header layout as big-endian words: bytes 0 to 15 hold the four random words, then the magic at
// 16, the framed length at 20, the plain length at 24 and the CRC at 28; the plaintext starts at
// byte 32.
constexpr std::size_t k_magic_offset = 16;
constexpr std::size_t k_framed_length_offset = 20;
constexpr std::size_t k_plain_length_offset = 24;
constexpr std::size_t k_crc_offset = 28;
constexpr std::uint32_t k_largest_random_word = 2147483646;

// Most significant byte first: k_envelope_magic at offset 16 fills bytes 16 to 19 with AB 45 00
// 01.
void put_big_endian(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) buffer[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t big_endian_at(std::span<const std::uint8_t> buffer, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | buffer[offset + i];
    return value;
}

}  // namespace

// Adds the 32 header bytes plus 15 for rounding up, then truncates to a multiple of 16: 0 gives
// 32, 1 gives 48, 16 gives 48 and 17 gives 64.
std::size_t framed_length(std::size_t plaintext_length) noexcept { return (plaintext_length + 47) / 16 * 16; }

std::optional<RandomWords> envelope_random_words() noexcept {
    RandomWords words{};
    for (std::uint32_t& word : words) {
        // Rejecting the one value above the range keeps every word uniform.
        do {
            std::array<std::uint8_t, 4> bytes{};
            if (!platform::secure_random(bytes)) return std::nullopt;
            // Clearing the top bit gives 0 to 2147483647, so only the draw that yields 2147483647
            // is repeated.
            word = big_endian_at(bytes, 0) & 0x7FFFFFFF;
        } while (word > k_largest_random_word);
    }
    return words;
}

// The buffer starts zeroed, so everything after the plaintext is already the padding; only the
// header words and the text are written over it.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> plaintext, const RandomWords& random_words) {
    const std::size_t length = framed_length(plaintext.size());
    std::vector<std::uint8_t> buffer(length, 0);
    for (std::size_t i = 0; i < random_words.size(); ++i) put_big_endian(buffer, 4 * i, random_words[i]);
    put_big_endian(buffer, k_magic_offset, k_envelope_magic);
    put_big_endian(buffer, k_framed_length_offset, static_cast<std::uint32_t>(length));
    put_big_endian(buffer, k_plain_length_offset, static_cast<std::uint32_t>(plaintext.size()));
    put_big_endian(buffer, k_crc_offset, support::crc32(plaintext));
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + k_envelope_header_bytes);
    return buffer;
}

// Only the magic, the plain length and the CRC are checked; the framed length at offset 20 and the
// padding bytes are not read.
std::optional<std::vector<std::uint8_t>> unframe(std::span<const std::uint8_t> framed) {
    if (framed.size() < k_envelope_header_bytes) return std::nullopt;
    if (big_endian_at(framed, k_magic_offset) != k_envelope_magic) return std::nullopt;
    const std::uint32_t length = big_endian_at(framed, k_plain_length_offset);
    // The length comes from outside: it must fit what is actually there.
    if (length == 0 || length > framed.size() - k_envelope_header_bytes) return std::nullopt;
    const auto plaintext = framed.subspan(k_envelope_header_bytes, length);
    if (support::crc32(plaintext) != big_endian_at(framed, k_crc_offset)) return std::nullopt;
    return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
}

}  // namespace kestrel::device::encryption
