// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The work of the property exports and of error descriptions, run inside the export frame.

namespace kestrel::sdk {

std::string property_value(std::int32_t handle, std::int32_t resource, const char* category, const char* name);
bool set_property_value(std::int32_t handle, std::int32_t resource, const char* category, const char* name,
                        const char* value);
// nullopt when the handle cannot be selected (the export then returns a null pointer).
std::optional<std::string> property_list(std::int32_t handle, std::int32_t resource, const char* category);
std::string error_description(std::int32_t handle, std::int32_t code);

}  // namespace kestrel::sdk
