// SPDX-License-Identifier: MIT
#pragma once

// Bytes as the command line writes them and as a terminal shows them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrelctl {

// "534E0042" or "53 4e 00 42" (an optional 0x in front); nullopt for an odd
// count of digits or anything that is not a hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::string& text);

// "534E0042"
std::string hex_string(std::span<const std::uint8_t> bytes);

// Lines of 16 bytes: the address, the bytes in hex and as printable characters.
std::string hex_dump(std::uint32_t address, std::span<const std::uint8_t> bytes);

// A number from the command line in decimal or 0x hex, at most `maximum`.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t maximum);

}  // namespace kestrelctl
