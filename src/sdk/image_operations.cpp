// SPDX-License-Identifier: MIT
#include "sdk/image_operations.h"

#include "device/command_set.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "device/interface_requests.h"
#include "device/json_channel.h"
#include "platform/file_access.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/library.h"
#include "sdk/with_session.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace commands = device::commands;
using support::concat;

namespace {

// The text the programmer gives for an image without an identifier. erase_image refuses it just as
// it refuses an empty identifier.
constexpr const char* k_no_unique_id = "NONE";

// The conditions short-circuit, so no format command is sent when there is no card. The result is
// true only if the card is present, the format succeeds, and the card information can be read
// again.
bool format_CFlash(Session& session, const device::CardInformation& card) {
    KESTREL_TRACE_ROUTINE("Internal: format_CFlash");
    // Read again afterwards, so that later accounting sees the empty card.
    const bool result = card.present && device::format_card(session.link) &&
                        device::card_information(session.link).has_value();
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(result)));
    return result;
}

bool format_card(Session& session) {
    // If the card information cannot be read, a default-constructed CardInformation is used, and
    // its present flag decides what follows.
    const auto card = device::card_information(session.link).value_or(device::CardInformation{});
    KESTREL_TRACE(card.present ? "cfInfo.cardExists = true" : "cfInfo.cardExists = false");
    // The code is recorded here, and format_CFlash then returns false without sending anything.
    if (!card.present) setKestrelDllLayerErrorCode(session.handle, k_external_card_missing);
    return format_CFlash(session, card);
}

bool format_selected_media(Session& session, std::uint8_t media) {
    // External media must format successfully before the store is closed. Internal media skips the
    // card step entirely.
    if (media == k_media_external && !format_card(session)) return false;
    link::Link& link = session.link;
    device::busy_bracket_begin(link);
    // Opening the older store with size 0 empties internal memory.
    if (media == k_media_internal) device::store::open_for_update(link, k_media_internal, 0);
    // The store is closed for both media, inside the busy bracket opened above.
    device::store::close_store(link);
    device::busy_bracket_end(link);
    // The result reflects only whether contact held, not any answer from the programmer about the
    // format.
    return !wasContactLost(session);
}

// The stored image `number` (counted within `media`) against the file.
bool compare_stored_image(Session& session, const char* file, std::uint8_t media, std::int32_t number) {
    KESTREL_TRACE_ROUTINE(concat("Internal: compare_image_with_file_internal(kestrelHandle=", session.handle,
                                 " aFile=", file, " imageId=", number, ")"));
    bool result = false;
    const std::string path(file);
    // The file is checked before anything is selected, so a missing file leaves the programmer's
    // selection as it was.
    if (!platform::file_stamp(path)) {
        KESTREL_TRACE(concat(path, " could not be found!"));
        setKestrelDllLayerErrorCode(session.handle, k_image_file_not_found);
    } else {
        // For external media this adds the internal count back before selecting the image.
        select_within_media(session.link, media, number);
        if (!wasContactLost(session)) {
            result = device::transfer::compare_with_file(session.link, image_files(), path, media,
                                                         is_current_generation_device(session.model_code),
                                                         library().transfer_progress);
            // A compare cut short by the link is no verdict on the bytes: say so.
            if (!result) wasContactLost(session);
        }
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(result)));
    return result;
}

}  // namespace

// An invalid media sends no command and counts 0.
std::int32_t count_images(Session& session, std::int32_t media) {
    KESTREL_TRACE_ROUTINE(concat("Internal: count_kestrel_images_internal(kestrelHandle=", session.handle,
                                 " selectedMediaType=", media, ")"));
    std::int32_t count = 0;
    if (is_media_type(media)) {
        count = commands::count_images_on_media(session.link, static_cast<std::uint8_t>(media));
    } else {
        KESTREL_TRACE("Invalid selected media_type!");
    }
    // Once contact is lost, the count is 0 whatever the command returned.
    if (wasContactLost(session)) count = 0;
    KESTREL_TRACE(concat("Result = ", count));
    return count;
}

std::optional<ResolvedImage> resolve_image(Session& session, std::int32_t image_id) {
    KESTREL_TRACE_ROUTINE(
        concat("Internal: image_number_is_valid(kestrelhandle=", session.handle, " image_id=", image_id));
    std::optional<ResolvedImage> image;
    // Both counts are read before the id is checked. The id is kept in the programmer's own
    // numbering across both media.
    const std::int32_t internal = commands::count_internal_images(session.link);
    const std::int32_t external = commands::count_external_images(session.link);
    if (session.link.failed()) {
        // Counts read from a failed link are zeros, not the programmer's answer.
        wasContactLost(session);
    } else if (image_id <= 0 || image_id > internal + external) {
        setKestrelDllLayerErrorCode(session.handle, k_image_not_found);
    } else {
        // With 3 internal and 2 external images, id 4 resolves to external media with number 4,
        // and id 6 is refused with k_image_not_found.
        image = ResolvedImage{image_id <= internal ? k_media_internal : k_media_external, image_id};
        // This has a side effect: the media holding the image becomes the selected media for the
        // older exports.
        selected_media() = image->media;
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(image.has_value())));
    return image;
}

// With 3 internal images, external image 4 becomes 1. The internal count is read again from the
// link on every call.
std::int32_t number_within_media(link::Link& link, const ResolvedImage& image) {
    if (image.media != k_media_external) return image.number;
    return image.number - commands::count_internal_images(link);
}

// This is the inverse of number_within_media: external number 1 with 3 internal images selects
// image 4.
std::int32_t select_within_media(link::Link& link, std::uint8_t media, std::int32_t number) {
    if (media == k_media_external) number += commands::count_internal_images(link);
    commands::select_image(link, static_cast<std::uint8_t>(number));
    return number;
}

bool image_number_is_valid_legacy(Session& session, std::int32_t image_id) {
    KESTREL_TRACE_ROUTINE(concat("Internal: image_number_is_valid_legacy(kestrelhandle=", session.handle,
                                 " image_id=", image_id, ")"));
    bool valid = false;
    // Id 0 never names an image, so it is refused without any command being sent.
    if (image_id != 0) {
        const std::uint8_t media = selected_media();
        const std::int32_t internal = commands::count_internal_images(session.link);
        const std::int32_t external = commands::count_external_images(session.link);
        // A selected media that is neither internal nor external leaves valid false.
        if (media == k_media_internal) valid = image_id <= internal;
        if (media == k_media_external) valid = image_id <= external;
        // Counts read from a failed link are zeros: say the link failed, not that the image is missing.
        if (wasContactLost(session)) valid = false;
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(valid)));
    return valid;
}

std::int32_t count_all_images(std::int32_t handle) {
    return with_session(handle, 0, [](Session& session) {
        // Each count_images call checks contact itself, so a lost link has already been recorded
        // before the check below.
        const std::int32_t internal = count_images(session, k_media_internal);
        const std::int32_t external = count_images(session, k_media_external);
        // A total with a part lost would pass for the programmer's answer; the
        // lost contact is already recorded.
        if (session.link.failed()) return 0;
        return internal + external;
    });
}

std::uint8_t count_selected_media_images(std::int32_t handle) {
    return with_session(handle, std::uint8_t{0}, [](Session& session) {
        // The count of the selected media is narrowed to one byte.
        return static_cast<std::uint8_t>(count_images(session, selected_media()));
    });
}

std::string image_description(std::int32_t handle, std::int32_t image_id) {
    return with_session(handle, std::string(), [&](Session& session) -> std::string {
        const auto image = resolve_image(session, image_id);
        if (!image) return {};
        // The resolved number is already the programmer's own numbering, so it is used without
        // conversion.
        return commands::image_description(session.link, static_cast<std::uint8_t>(image->number));
    });
}

std::string image_description_legacy(std::int32_t handle, std::uint8_t image_id) {
    return with_session(handle, std::string(), [&](Session& session) -> std::string {
        if (!image_number_is_valid_legacy(session, image_id)) {
            KESTREL_TRACE("Image number is invalid!");
            return {};
        }
        std::int32_t number = image_id;
        // The programmer numbers external images after the internal ones.
        if (selected_media() == k_media_external) number += count_images(session, k_media_internal);
        return commands::image_description(session.link, static_cast<std::uint8_t>(number));
    });
}

bool erase_image(std::int32_t handle, std::int32_t image_id) {
    return with_session(handle, false, [&](Session& session) {
        // Legacy devices are refused before any command reaches the link.
        if (is_legacy_device(session.model_code)) {
            setKestrelDllLayerErrorCode(handle, k_legacy_unsupported);
            KESTREL_TRACE("Error - Function not supported in Legacy Kestrels!");
            return false;
        }
        const auto image = resolve_image(session, image_id);
        if (!image) {
            KESTREL_TRACE("Image number is invalid");
            return false;
        }
        link::Link& link = session.link;
        device::busy_bracket_begin(link);
        // The image is erased by its identifier, not its number, so the identifier is read first
        // inside the busy bracket.
        const std::string unique_id = device::json::image_unique_id(link, static_cast<std::uint8_t>(image->number));
        if (unique_id.empty() || unique_id == k_no_unique_id ||
            !device::store::erase_image_by_identifier(link, image->media, unique_id)) {
            setKestrelDllLayerErrorCode(handle, k_erase_failed);
            return false;
        }
        device::busy_bracket_end(link);
        return !wasContactLost(session);
    });
}

bool format_media(std::int32_t handle, std::int32_t media) {
    KESTREL_TRACE_ROUTINE(concat("Internal: format_kestrel_memory_space_internal(kestrelHandle=", handle,
                                 " selected_media_type=", media, ")"));
    bool result = false;
    // An invalid media leaves the selection unchanged and opens no session.
    if (!is_media_type(media)) {
        // Taking it would leave every later call on a media that does not exist.
        KESTREL_TRACE("Invalid selected media_type!");
    } else {
        const auto selected = static_cast<std::uint8_t>(media);
        // The selection is set before the session opens, so it stays even when the session or the
        // format fails.
        selected_media() = selected;
        result = with_session(handle, false,
                              [&](Session& session) { return format_selected_media(session, selected); });
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(result)));
    return result;
}

// Formats whichever media is currently selected, so erasing all images empties the whole of that
// media.
bool erase_all_images(std::int32_t handle) { return format_media(handle, selected_media()); }

bool compare_image(std::int32_t handle, const char* file, std::int32_t image_id) {
    return with_session(handle, false, [&](Session& session) {
        const auto image = resolve_image(session, image_id);
        if (!image) {
            KESTREL_TRACE("Image number is invalid");
            return false;
        }
        // compare_stored_image counts within the media, and select_within_media adds the internal
        // count back, so the id is converted here first.
        return compare_stored_image(session, file, image->media, number_within_media(session.link, *image));
    });
}

bool compare_image_legacy(std::int32_t handle, const char* file, std::uint8_t image_id) {
    return with_session(handle, false, [&](Session& session) {
        if (!image_number_is_valid_legacy(session, image_id)) {
            KESTREL_TRACE("Image number is invalid");
            return false;
        }
        // A legacy id is already counted within the selected media, so it passes through
        // unchanged.
        return compare_stored_image(session, file, selected_media(), image_id);
    });
}

void select_media_type(std::uint8_t media) {
    // Any other value is ignored and the current selection stays.
    if (is_media_type(media)) selected_media() = media;
}

}  // namespace kestrel::sdk
