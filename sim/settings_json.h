// SPDX-License-Identifier: MIT
#pragma once

// Reading the settings documents a host sends: sections and values found
// without regard to the case of their names, as the programmer does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::sim {

using Json = nlohmann::ordered_json;

const Json* find_member(const Json& object, std::string_view name);
// A section of {"kxsettings": {...}}; nullptr when absent.
const Json* find_section(const Json& document, std::string_view section);
// A text or integer value as text; empty when absent or of another kind.
std::string text_value(const Json* section, std::string_view name);
// A CRC value as the host writes it (a 32-bit integer, signed or not, or its
// decimal text); nothing when absent or unreadable.
std::optional<std::uint32_t> crc_value(const Json* section, std::string_view name);

}  // namespace kestrel::sim
