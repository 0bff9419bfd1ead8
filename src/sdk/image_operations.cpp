// SPDX-License-Identifier: MIT
#include "sdk/image_operations.h"

#include "device/command_set.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/library_state.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace trace = support::trace;
namespace commands = device::commands;
using support::concat;

namespace {

std::uint8_t& selected_media() { return library_state().selected_media_type; }

std::uint8_t count_on_media(link::Link& link, std::uint8_t media) {
    return media == k_media_internal ? commands::count_internal_images(link) : commands::count_external_images(link);
}

// Image storage the rest of this build does not carry yet (image files,
// transfer, the JSON channel) reports failure once the handle is selected.
template <typename Result>
Result not_available(std::int32_t handle, Result failure) {
    set_kestrel_handle(handle);
    return failure;
}

}  // namespace

std::int32_t count_images(Session& session, std::int32_t media) {
    KESTREL_TRACE_ROUTINE(concat("Internal: count_kestrel_images_internal(kestrelHandle=", session.handle,
                                 " selectedMediaType=", media, ")"));
    std::int32_t count = 0;
    if (media == k_media_internal || media == k_media_external) {
        count = count_on_media(session.link, static_cast<std::uint8_t>(media));
    } else {
        KESTREL_TRACE("Invalid selected media_type!");
    }
    if (wasContactLost(session)) count = 0;
    KESTREL_TRACE(concat("Result = ", count));
    return count;
}

bool image_number_is_valid(Session& session, std::int32_t image_id) {
    KESTREL_TRACE_ROUTINE(
        concat("Internal: image_number_is_valid(kestrelhandle=", session.handle, " image_id=", image_id));
    bool valid = false;
    const std::int32_t internal = commands::count_internal_images(session.link);
    const std::int32_t external = commands::count_external_images(session.link);
    if (image_id <= 0 || image_id > internal + external) {
        setKestrelDllLayerErrorCode(session.handle, k_image_not_found);
    } else {
        selected_media() = image_id <= internal ? k_media_internal : k_media_external;
        valid = true;
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(valid)));
    return valid;
}

bool image_number_is_valid_legacy(Session& session, std::int32_t image_id) {
    KESTREL_TRACE_ROUTINE(concat("Internal: image_number_is_valid_legacy(kestrelhandle=", session.handle,
                                 " image_id=", image_id, ")"));
    bool valid = false;
    if (image_id != 0) {
        const std::uint8_t media = selected_media();
        selected_media() = k_media_internal;
        const std::int32_t internal = commands::count_internal_images(session.link);
        selected_media() = k_media_external;
        const std::int32_t external = commands::count_external_images(session.link);
        selected_media() = media;
        if (media == k_media_internal) valid = image_id <= internal;
        if (media == k_media_external) valid = image_id <= external;
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(valid)));
    return valid;
}

std::int32_t count_all_images(std::int32_t handle) {
    Session* session = set_kestrel_handle(handle);
    if (!session) return 0;
    return count_images(*session, k_media_internal) + count_images(*session, k_media_external);
}

std::uint8_t count_selected_media_images(std::int32_t handle) {
    Session* session = set_kestrel_handle(handle);
    if (!session) return 0;
    return static_cast<std::uint8_t>(count_images(*session, selected_media()));
}

std::string image_description(std::int32_t handle, std::int32_t image_id) {
    Session* session = set_kestrel_handle(handle);
    if (!session) return {};
    if (!image_number_is_valid(*session, image_id)) return {};
    return commands::image_description(session->link, static_cast<std::uint8_t>(image_id));
}

std::string image_description_legacy(std::int32_t handle, std::uint8_t image_id) {
    Session* session = set_kestrel_handle(handle);
    if (!session) return {};
    if (!image_number_is_valid_legacy(*session, image_id)) {
        KESTREL_TRACE("Image number is invalid!");
        return {};
    }
    std::int32_t number = image_id;
    if (selected_media() == k_media_external) {
        // The programmer numbers external images after the internal ones.
        selected_media() = k_media_internal;
        number += count_images(*session, k_media_internal);
        selected_media() = k_media_external;
    }
    return commands::image_description(session->link, static_cast<std::uint8_t>(number));
}

std::int32_t add_image(std::int32_t handle, std::int32_t media, bool, const char*) {
    selected_media() = static_cast<std::uint8_t>(media);
    return not_available(handle, 0);
}

std::int32_t add_image_legacy(std::int32_t handle, const char*) { return not_available(handle, 0); }

bool update_image(std::int32_t handle, const char*) { return not_available(handle, false); }

bool erase_image(std::int32_t handle, std::int32_t) { return not_available(handle, false); }

bool erase_all_images(std::int32_t handle) { return not_available(handle, false); }

bool format_media(std::int32_t handle, std::int32_t media) {
    selected_media() = static_cast<std::uint8_t>(media);
    return not_available(handle, false);
}

bool compare_image(std::int32_t handle, const char*, std::int32_t) { return not_available(handle, false); }

bool compare_image_legacy(std::int32_t handle, const char*, std::uint8_t) { return not_available(handle, false); }

void select_media_type(std::uint8_t media) {
    if (media == k_media_internal || media == k_media_external) selected_media() = media;
}

}  // namespace kestrel::sdk
