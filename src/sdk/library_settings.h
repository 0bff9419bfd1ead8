// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::sdk {

// Switches the host sets through special features; the layers that act on
// them read them here.
enum class FirmwareUpdateMode : std::uint8_t { identify_and_update = 0, force_update = 1, skip_identification = 2 };

using ProgressCallback = void (*)(const char* text);

struct LibrarySettings {
    FirmwareUpdateMode firmware_update_mode = FirmwareUpdateMode::identify_and_update;
    bool usb_left_closed = false;
    std::string home_path_override;  // at most 255 characters
    ProgressCallback progress_callback = nullptr;
};

LibrarySettings& library_settings();

// Where companion files (firmware, the encryption library) are looked for:
// the folder of the home path override when one is set, else the library's own folder.
std::string companion_folder();

}  // namespace kestrel::sdk
