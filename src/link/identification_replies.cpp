// SPDX-License-Identifier: MIT
#include "link/identification_replies.h"

#include <charconv>

#include "support/byte_order.h"

namespace kestrel::link::identification {

namespace {

// The text that stands in for a version reply without a dot, so such a reply parses as major 19,
// minor 99.
constexpr std::string_view k_missing_version = "19.99";

// Only blanks are trimmed, not other control bytes, and the rest must be consumed whole by
// from_chars. For example " 12 " gives 12, while "1a", "" and "+5" give nothing.
std::optional<int> whole_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The unsigned cast keeps bytes of 0x80 and above out of this set, so only bytes up to and
// including the blank count.
bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view trimmed_of_controls(std::string_view text) {
    while (!text.empty() && is_blank_or_control(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank_or_control(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// For example "2.05" gives {2, 5} and "abc" becomes "19.99", giving {19, 99}. "1.x" fails the
// minor part and returns {0, 0}. The minor part is read from at most 255 characters after the
// first dot.
InterfaceVersion parse_version_text(std::string_view text) {
    if (text.find('.') == std::string_view::npos) text = k_missing_version;
    const std::size_t dot = text.find('.');
    const auto major = whole_number(text.substr(0, dot));
    const auto minor = whole_number(text.substr(dot + 1, 255));
    if (!major || !minor) return {};
    return {static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor)};
}

// The text is read only when at least two characters are left after trimming. So a 4-byte reply,
// or one whose text is a single digit, returns just the version with number 255. "3 Boot" gives
// number 3 and text "Boot". Text that starts with a non-digit leaves an empty number, which
// returns nothing.
std::optional<SectionInformation> parse_section_information(std::span<const std::uint8_t> reply) {
    if (reply.size() < 4) return std::nullopt;
    SectionInformation information;
    information.version = support::read_be32(reply, 0);
    std::string_view rest(reinterpret_cast<const char*>(reply.data()) + 4, reply.size() - 4);
    // The reply is cut at the first zero byte before trimming, so anything after it is ignored.
    rest = trimmed_of_controls(rest.substr(0, rest.find('\0')));
    if (rest.size() < 2) return information;
    const std::size_t separator = rest.find_first_not_of("0123456789");
    const auto number = whole_number(rest.substr(0, separator));
    if (!number) return std::nullopt;
    information.number = *number;
    // The one character at the separator is skipped whatever it is; only the control bytes after
    // it are trimmed.
    if (separator != std::string_view::npos) {
        std::string_view text = rest.substr(separator + 1);
        while (!text.empty() && is_blank_or_control(text.front())) text.remove_prefix(1);
        information.text = std::string(text);
    }
    return information;
}

}  // namespace kestrel::link::identification
