// SPDX-License-Identifier: MIT
#pragma once

// Opening what a host encrypts for the programmer, with the encryption
// companion's functions. The framing around a symmetrically encrypted text
// (the envelope) and its CRC are the simulator's own copy of those facts, so
// that it checks the host's framing instead of sharing it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::sim::sealed {

// Envelope: all fields big-endian.
inline constexpr std::size_t k_envelope_magic_offset = 16;
inline constexpr std::uint32_t k_envelope_magic = 0xAB450001;
inline constexpr std::size_t k_envelope_length_offset = 24;
inline constexpr std::size_t k_envelope_crc_offset = 28;
inline constexpr std::size_t k_envelope_header_bytes = 32;

// CRC-32 of the reflected IEEE polynomial, register starting at 0, no final inversion.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::string_view text);

// Standard base64; nothing for a text that is not.
std::optional<std::string> base64_decode(std::string_view text);

// The text inside an envelope given as base64 of the companion's AES output;
// nothing unless the tag verifies and the framing and its CRC hold.
std::optional<std::string> open_envelope(std::string_view encoded, const std::string& key, const std::string& iv);

// A text RSA-encrypted to `private_key`'s public half and given as base64;
// the zero byte the host sends after a text is dropped.
std::optional<std::string> open_rsa_text(std::string_view encoded, const std::string& private_key);

struct KeyPair {
    std::string public_key;
    std::string private_key;
};
std::optional<KeyPair> new_key_pair();

}  // namespace kestrel::sim::sealed
