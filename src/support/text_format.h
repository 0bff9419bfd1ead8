// SPDX-License-Identifier: MIT
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::support {

// Upper-case hexadecimal of the low `digits` nibbles of a value, zero-padded:
// the "$XXXXXXXX" shapes of the trace.
inline std::string hex_digits(std::uint64_t value, int digits) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = k_digits[value & 0xF];
    return out;
}

inline void append_piece(std::string& out, std::string_view piece) { out.append(piece); }
inline void append_piece(std::string& out, const char* piece) { out.append(piece ? piece : "(null)"); }
inline void append_piece(std::string& out, const std::string& piece) { out.append(piece); }
inline void append_piece(std::string& out, char piece) { out.push_back(piece); }
inline void append_piece(std::string& out, bool) = delete;  // say "True"/"TRUE" explicitly

template <std::integral Number>
    requires(!std::same_as<Number, char> && !std::same_as<Number, bool>)
void append_piece(std::string& out, Number value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Builds one text from strings and integers (integers in decimal), the way
// every trace line of the library is put together.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string out;
    out.reserve(64);
    (append_piece(out, pieces), ...);
    return out;
}

// Without the blanks and control characters at either end, as names and
// addresses typed by people or sent by devices are compared.
inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

inline std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

inline const char* true_false(bool value) { return value ? "True" : "False"; }
inline const char* upper_true_false(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace kestrel::support
