// SPDX-License-Identifier: MIT
// The device command layer is not part of this build yet: every operation
// validates and selects its handle, and reports failure past that point.
#include "sdk/image_operations.h"

#include "sdk/connection_table.h"
#include "sdk/library_state.h"

namespace kestrel::sdk {

std::int32_t count_all_images(std::int32_t handle) {
    set_kestrel_handle(handle);
    return 0;
}

std::uint8_t count_selected_media_images(std::int32_t handle) {
    set_kestrel_handle(handle);
    return 0;
}

std::string image_description(std::int32_t handle, std::int32_t) {
    set_kestrel_handle(handle);
    return {};
}

std::string image_description_legacy(std::int32_t handle, std::uint8_t) {
    set_kestrel_handle(handle);
    return {};
}

std::int32_t add_image(std::int32_t handle, std::int32_t media, bool, const char*) {
    library_state().selected_media_type = static_cast<std::uint8_t>(media);
    set_kestrel_handle(handle);
    return 0;
}

std::int32_t add_image_legacy(std::int32_t handle, const char*) {
    set_kestrel_handle(handle);
    return 0;
}

bool update_image(std::int32_t handle, const char*) {
    set_kestrel_handle(handle);
    return false;
}

bool erase_image(std::int32_t handle, std::int32_t) {
    set_kestrel_handle(handle);
    return false;
}

bool erase_all_images(std::int32_t handle) {
    set_kestrel_handle(handle);
    return false;
}

bool format_media(std::int32_t handle, std::int32_t media) {
    library_state().selected_media_type = static_cast<std::uint8_t>(media);
    set_kestrel_handle(handle);
    return false;
}

bool compare_image(std::int32_t handle, const char*, std::int32_t) {
    set_kestrel_handle(handle);
    return false;
}

bool compare_image_legacy(std::int32_t handle, const char*, std::uint8_t) {
    set_kestrel_handle(handle);
    return false;
}

void select_media_type(std::uint8_t media) {
    if (media == k_media_internal || media == k_media_external) library_state().selected_media_type = media;
}

}  // namespace kestrel::sdk
