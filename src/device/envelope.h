// SPDX-License-Identifier: MIT
#pragma once

// The framing every text gets before symmetric encryption: sixteen random
// bytes so equal texts never encrypt alike, a magic word, the framed and the
// plain length, and the plaintext's CRC-32, so that opening with a wrong key
// is recognised; then the text, zero-padded to a multiple of 16 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::device::encryption {

inline constexpr std::uint32_t k_envelope_magic = 0xAB450001;
inline constexpr std::size_t k_envelope_header_bytes = 32;

using RandomWords = std::array<std::uint32_t, 4>;

// 32 + n rounded up to a multiple of 16.
std::size_t framed_length(std::size_t plaintext_length) noexcept;

// Four words from 0 to 2147483646 from the system's cryptographic source;
// nothing when it cannot deliver.
std::optional<RandomWords> envelope_random_words() noexcept;

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> plaintext, const RandomWords& random_words);

// The plaintext of a decrypted buffer: nothing unless the buffer holds the
// header, the magic, a length n with 0 < n and room for n bytes, and the
// CRC-32 of those n bytes.
std::optional<std::vector<std::uint8_t>> unframe(std::span<const std::uint8_t> framed);

}  // namespace kestrel::device::encryption
