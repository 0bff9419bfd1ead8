// SPDX-License-Identifier: MIT
#include "sdk/library_settings.h"

#include "platform/process_info.h"
#include "sdk/library.h"

namespace kestrel::sdk {

LibrarySettings& library_settings() { return library().settings; }

std::string companion_folder() {
    const std::string& home = library_settings().home_path_override;
    if (home.empty()) return platform::module_directory();
    // Everything before the last slash or backslash is kept: "C:/kit/home.ini" gives "C:/kit", and
    // a path with neither separator gives ".".
    std::size_t slash = home.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : home.substr(0, slash);
}

}  // namespace kestrel::sdk
