// SPDX-License-Identifier: MIT
#include "hex_bytes.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace kestrelctl {

namespace {

// Maps one hex digit, in either case, to 0 to 15. Any other character gives -1, which makes
// parse_hex_bytes give up.
int digit_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// Removes one leading 0x or 0X and nothing else, so a bare "0x" becomes empty, which both parsers
// reject.
std::string_view without_hex_prefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

}  // namespace

// The prefix is only seen at the very start, before spaces are dropped, so " 0x12" fails on the x.
// Spaces elsewhere are removed before the digits are paired, so "0x53 4e" gives 0x53, 0x4E.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::string& text) {
    std::string digits;
    for (char c : without_hex_prefix(text))
        if (c != ' ') digits.push_back(c);
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        const int high = digit_value(digits[at]);
        const int low = digit_value(digits[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0F]);
    }
    return text;
}

std::string hex_dump(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::string text;
    char cell[16];
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(cell, sizeof cell, "%08X ", static_cast<unsigned>(address + line));
        text += cell;
        std::string printable;
        for (std::size_t at = line; at < line + 16; ++at) {
            if (at >= bytes.size()) {
                text += "   ";
                continue;
            }
            std::snprintf(cell, sizeof cell, " %02X", bytes[at]);
            text += cell;
            // Only printable ASCII, so that target bytes cannot drive the terminal.
            printable.push_back(bytes[at] >= 0x20 && bytes[at] < 0x7F ? static_cast<char>(bytes[at]) : '.');
        }
        text += "  |" + printable + "|\n";
    }
    return text;
}

// The base follows the prefix, and from_chars must consume the whole rest. Signs, spaces or a
// second 0x therefore fail, and a value past 64 bits fails as out of range. With maximum 255,
// "0x1F" gives 31 and "256" gives nullopt.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t maximum) {
    const std::string_view hex = without_hex_prefix(text);
    const bool is_hex = hex.size() != text.size();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, is_hex ? 16 : 10);
    if (hex.empty() || error != std::errc() || end != hex.data() + hex.size() || value > maximum) return std::nullopt;
    return value;
}

}  // namespace kestrelctl
