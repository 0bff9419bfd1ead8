// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::device {

// Reads JSON text into an ordered value in time linear in the text. The
// ordered value's own parser looks every new member up by a walk over the
// members before it, so an object of n members costs n²/2 comparisons; here
// members are appended as they come, and each object's names are checked
// for repeats once, through a hash, when the object is complete.
//
// A name that comes twice keeps its first place and its last value, as the
// ordered value's own parser does. Nothing for text that is not JSON.
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// Adds a member that the caller knows is not there yet, without the lookup.
void append_new_member(nlohmann::ordered_json& object, std::string name, nlohmann::ordered_json value);

}  // namespace kestrel::device
