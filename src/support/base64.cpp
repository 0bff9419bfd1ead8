// SPDX-License-Identifier: MIT
#include "support/base64.h"

#include <cstdint>

namespace kestrel::support {

namespace {

// Index 0–63 maps to a character; base64_value is the inverse mapping.
constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encoded(std::string_view bytes) {
    std::string out;
    // Each started group of 3 bytes gives 4 characters: 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit group, read as four 6-bit indexes with the high bits first.
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(k_alphabet[(group >> shift) & 0x3F]);
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // One or two trailing bytes are zero-filled to a group. One byte gives two characters and
        // "==", two give three and "=", so "M" gives "TQ==" and "Ma" gives "TWE=".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (left == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        out.push_back(k_alphabet[(group >> 18) & 0x3F]);
        out.push_back(k_alphabet[(group >> 12) & 0x3F]);
        out.push_back(left == 2 ? k_alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_unpadded(std::string_view bytes) {
    std::string out = base64_encoded(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::optional<std::string> base64_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text) {
        // Decoding stops at the first '=' and ignores whatever follows it. CR and LF are skipped
        // so line-wrapped input decodes, and any other character outside the alphabet fails the
        // whole decode.
        if (c == '=') break;
        if (c == '\r' || c == '\n') continue;
        const int value = base64_value(c);
        if (value < 0) return std::nullopt;
        // Masking to 24 bits keeps the accumulator bounded. A byte is emitted as soon as 8 bits
        // are pending, taken from the top of them.
        bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>(bits >> bit_count));
        }
    }
    // Fewer than 8 leftover bits are dropped without a check, so "TQ" decodes to "M" just like
    // "TQ==", and empty text gives an empty string.
    return out;
}

}  // namespace kestrel::support
