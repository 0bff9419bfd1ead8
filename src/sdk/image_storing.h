// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The work of the exports that store image files on a programmer, run inside
// the export frame. Each first checks the file and the room on the media, so
// that a file that cannot be stored leaves the programmer as it was.

namespace kestrel::sdk {

// Adds the file to media 1 (internal) or 2 (external card), after erasing a
// stored image of the same description when `replace` allows it. The new
// image's number across both media; 0 (and the reason recorded) on failure.
std::int32_t add_image(std::int32_t handle, std::int32_t media, bool replace, const char* file);
// The older add: to the selected media, never replacing; the number within that media.
std::int32_t add_image_legacy(std::int32_t handle, const char* file);
// The older programmers' update: the file stored on the selected media with the older store sequence.
bool update_image(std::int32_t handle, const char* file);

}  // namespace kestrel::sdk
