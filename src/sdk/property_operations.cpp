// SPDX-License-Identifier: MIT
// Property requests and the programmer's error descriptions ride on its JSON
// channel; each first resolves the handle to its session.
#include "sdk/property_operations.h"

#include <initializer_list>

#include "device/json_channel.h"
#include "device/settings_document.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/with_session.h"

namespace kestrel::sdk {

namespace json = device::json;

namespace {

// The texts of a property request go to the programmer exactly or not at
// all: invalid UTF-8 would arrive as U+FFFD, a value nobody gave.
bool texts_are_exact(std::int32_t handle, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (text != nullptr && !device::is_valid_utf8(text)) {
            setKestrelDllLayerErrorCode(handle, k_invalid_text);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string property_value(std::int32_t handle, std::int32_t resource, const char* category, const char* name) {
    return with_session(handle, std::string(), [&](Session& session) -> std::string {
        if (!texts_are_exact(handle, {category, name})) return {};
        return json::property_value(session.link, resource, category, name);
    });
}

bool set_property_value(std::int32_t handle, std::int32_t resource, const char* category, const char* name,
                        const char* value) {
    return with_session(handle, false, [&](Session& session) {
        if (!texts_are_exact(handle, {category, name, value})) return false;
        return json::set_property_value(session.link, resource, category, name, value);
    });
}

// A null pointer is kept for an unusable handle.
std::optional<std::string> property_list(std::int32_t handle, std::int32_t resource, const char* category) {
    return with_session(handle, std::nullopt, [&](Session& session) -> std::optional<std::string> {
        if (!texts_are_exact(handle, {category})) return std::string();
        return json::property_list(session.link, resource, category);
    });
}

// Codes up to 0 are the library's own; positive codes are the programmer's,
// and only it can describe them.
std::string error_description(std::int32_t handle, std::int32_t code) {
    if (code <= 0) return sdk_error_text(code);
    return with_session(
        handle, [] { return sdk_error_text(getKestrelDllLayerErrorCode(0)); },
        [&](Session& session) { return json::error_description(session.link, static_cast<std::uint32_t>(code)); });
}

}  // namespace kestrel::sdk
