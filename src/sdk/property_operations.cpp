// SPDX-License-Identifier: MIT
// Property requests ride on the programmer's JSON channel, which is not part
// of this build yet: past handle selection they report failure.
#include "sdk/property_operations.h"

#include "sdk/connection_table.h"
#include "sdk/error_texts.h"

namespace kestrel::sdk {

std::string property_value(std::int32_t handle, std::int32_t, const char*, const char*) {
    set_kestrel_handle(handle);
    return {};
}

bool set_property_value(std::int32_t handle, std::int32_t, const char*, const char*, const char*) {
    set_kestrel_handle(handle);
    return false;
}

std::optional<std::string> property_list(std::int32_t handle, std::int32_t, const char*) {
    if (!set_kestrel_handle(handle)) return std::nullopt;
    return std::string();
}

// Codes up to 0 are the library's own; positive codes are the programmer's,
// and only it can describe them.
std::string error_description(std::int32_t handle, std::int32_t code) {
    if (code <= 0) return sdk_error_text(code);
    if (!set_kestrel_handle(handle)) return sdk_error_text(getKestrelDllLayerErrorCode(0));
    return {};
}

}  // namespace kestrel::sdk
