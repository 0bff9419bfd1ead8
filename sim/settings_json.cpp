// SPDX-License-Identifier: MIT
#include "settings_json.h"

#include <charconv>

#include "json_channel.h"

namespace kestrel::sim {

// Keys are lower-cased before comparing but name is not, so callers must pass name in lower case.
// A non-object gives nullptr, and when two keys differ only in case the first in document order
// wins.
const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.items())
        if (lower_case(key) == name) return &value;
    return nullptr;
}

const Json* find_section(const Json& document, std::string_view section) {
    const Json* envelope = find_member(document, "kxsettings");
    return envelope ? find_member(*envelope, section) : nullptr;
}

std::string text_value(const Json* section, std::string_view name) {
    const Json* value = section ? find_member(*section, name) : nullptr;
    if (value == nullptr) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return {};
}

// Reads through text_value, so a JSON integer and decimal text are both accepted, and the whole
// text must parse. A negative value wraps, so -1 becomes 0xFFFFFFFF, while anything below
// INT32_MIN or above UINT32_MAX gives nothing.
std::optional<std::uint32_t> crc_value(const Json* section, std::string_view name) {
    const std::string text = text_value(section, name);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (number < INT32_MIN || number > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

}  // namespace kestrel::sim
