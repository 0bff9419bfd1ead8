// SPDX-License-Identifier: MIT
// Standard base64 with padding and no line breaks. The reader is lenient
// where texts get reflowed (blanks, line breaks, a padding that was cut off)
// and strict about anything that would change the bytes.
#include <array>

#include "crypto_parts.h"

namespace kexxon::crypto {

namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int k_blank = -2;
constexpr int k_pad = -3;
constexpr int k_invalid = -1;

constexpr std::array<int, 256> make_table() {
    std::array<int, 256> table{};
    for (int& entry : table) entry = k_invalid;
    for (std::size_t i = 0; i < k_alphabet.size(); ++i) table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<int>(i);
    for (char blank : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(blank)] = k_blank;
    table['='] = k_pad;
    return table;
}
constexpr std::array<int, 256> k_table = make_table();

}  // namespace

SecretText base64_encode(ByteView bytes) {
    SecretText text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = std::uint32_t{bytes[at]} << 16 | std::uint32_t{bytes[at + 1]} << 8 | bytes[at + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(k_alphabet[(group >> shift) & 0x3F]);
    }
    const std::size_t left = bytes.size() - at;
    if (left > 0) {
        std::uint32_t group = std::uint32_t{bytes[at]} << 16;
        if (left == 2) group |= std::uint32_t{bytes[at + 1]} << 8;
        text.push_back(k_alphabet[(group >> 18) & 0x3F]);
        text.push_back(k_alphabet[(group >> 12) & 0x3F]);
        text.push_back(left == 2 ? k_alphabet[(group >> 6) & 0x3F] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<Secret> base64_decode(std::string_view text) {
    Secret bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    std::size_t digits = 0;  // alphabet characters so far
    std::size_t pads = 0;
    for (char c : text) {
        const int value = k_table[static_cast<unsigned char>(c)];
        if (value == k_blank) continue;
        if (value == k_invalid) return std::nullopt;
        if (value == k_pad) {
            ++pads;
            continue;
        }
        if (pads > 0) return std::nullopt;  // data after padding
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++digits % 4 == 0) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
        }
    }
    const std::size_t tail = digits % 4;
    // One digit alone carries no whole byte; padding only fills a group.
    if (tail == 1 || pads > 2 || (pads > 0 && tail + pads != 4)) return std::nullopt;
    if (tail == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (tail == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return bytes;
}

}  // namespace kexxon::crypto
