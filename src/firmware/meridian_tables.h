// SPDX-License-Identifier: MIT
#pragma once

// The scrambling of Meridian framework command bodies and of their one-byte
// status reply. The interface firmware holds the same three tables, so the
// SDK and the simulator both take them from here and nowhere else.
//
// Every function takes the command's random value R; its second byte
// (R >> 8) is the key, and the additive table is indexed by key plus the
// byte's position in the body, so equal bytes scramble differently along it.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::firmware::meridian {

using ByteTable = std::array<std::uint8_t, 256>;

// Both a permutation of 0..255, so that each direction can be undone.
extern const ByteTable k_request_substitution;
extern const ByteTable k_reply_substitution;
// Any byte values; only ever added and subtracted.
extern const ByteTable k_additive;

constexpr std::uint8_t key_of(std::uint32_t random_value) noexcept {
    return static_cast<std::uint8_t>(random_value >> 8);
}

// The host's request body as it goes on the wire.
std::vector<std::uint8_t> scramble_body(std::span<const std::uint8_t> body, std::uint32_t random_value);
// The interface's view of a scrambled body: the body the host built.
std::vector<std::uint8_t> unscramble_body(std::span<const std::uint8_t> wire, std::uint32_t random_value);

// The interface's status byte as it goes on the wire.
std::uint8_t scramble_status(std::uint8_t status, std::uint32_t random_value) noexcept;
// The host's reading of the status byte it received; 0 is success.
std::uint8_t unscramble_status(std::uint8_t wire, std::uint32_t random_value) noexcept;

}  // namespace kestrel::firmware::meridian
