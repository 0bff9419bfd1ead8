// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::sdk {

inline constexpr const char* k_library_version = "8.20.00.00";

enum MediaType : std::uint8_t { k_media_internal = 1, k_media_external = 2 };

// Library-wide state of the SDK layer, touched only under the API lock.
struct LibraryState {
    int api_lock = 0;  // thread object serialising every export
    bool initialized = false;
    std::uint8_t selected_media_type = k_media_internal;
    std::int32_t com_port_number = 1;
};

// The lazy initialisation of the first export (and of the first after a
// disconnect of everything); ensure_initialized() in sdk/library.h calls it.
void initialize_dll();

// Load and unload of the library into a process.
void attach_library();
void detach_library();

}  // namespace kestrel::sdk
