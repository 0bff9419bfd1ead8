// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/library.h"
#include "sdk/session.h"

// The work of the image exports, run inside the export frame. Images are
// numbered across both media ("current" numbering) or per selected media
// ("legacy" numbering, the older exports).

namespace kestrel::sdk {

// The media the older exports work on (and that validating a number moves to).
inline std::uint8_t& selected_media() { return library_state().selected_media_type; }
inline bool is_media_type(std::int32_t media) { return media == k_media_internal || media == k_media_external; }

// Images on media 1 (internal) or 2 (external card); 0 and -9 once contact is lost.
std::int32_t count_images(Session& session, std::int32_t media);
// An image in the current numbering: the media that holds it and its number
// as the programmer counts it (external images after the internal ones).
struct ResolvedImage {
    std::uint8_t media = k_media_internal;
    std::int32_t number = 0;
};

// Current numbering (1..I+E): the image, or nothing (-20 recorded when it is
// outside, -9 when the counts could not be read). The media holding it also
// becomes the selected one, which the older exports work on afterwards.
std::optional<ResolvedImage> resolve_image(Session& session, std::int32_t image_id);
// The image's number counted within its media, as the programmer counts it now.
std::int32_t number_within_media(link::Link& link, const ResolvedImage& image);
// Selects image `number` counted within `media`; the number the programmer knows it by.
std::int32_t select_within_media(link::Link& link, std::uint8_t media, std::int32_t number);
// Legacy numbering (1..count of the selected media); records no code of its
// own, only -9 when the counts could not be read.
bool image_number_is_valid_legacy(Session& session, std::int32_t image_id);

std::int32_t count_all_images(std::int32_t handle);
std::uint8_t count_selected_media_images(std::int32_t handle);
std::string image_description(std::int32_t handle, std::int32_t image_id);
std::string image_description_legacy(std::int32_t handle, std::uint8_t image_id);
bool erase_image(std::int32_t handle, std::int32_t image_id);
bool erase_all_images(std::int32_t handle);
bool format_media(std::int32_t handle, std::int32_t media);
bool compare_image(std::int32_t handle, const char* file, std::int32_t image_id);
bool compare_image_legacy(std::int32_t handle, const char* file, std::uint8_t image_id);
void select_media_type(std::uint8_t media);

}  // namespace kestrel::sdk
