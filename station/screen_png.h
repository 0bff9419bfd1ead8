// SPDX-License-Identifier: MIT
#pragma once

// A programmer's screen, which the library hands over as a Windows bitmap,
// as a PNG for the browser.

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::station {

// The PNG of an uncompressed 24- or 32-bit bitmap (either row order); none
// for anything else or a file that is cut short.
std::optional<std::string> png_from_bitmap(std::string_view bitmap);

// The same for a bitmap file a worker left; none when it cannot be read.
std::optional<std::string> png_from_bitmap_file(const std::string& path);

}  // namespace kestrel::station
