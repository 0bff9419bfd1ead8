// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kestrel::test {

// Points the registry at a file of this test's own, so that nothing the
// machine's user has configured (a network card address, serial ports) leaks in.
inline std::string use_private_registry() {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrel-transport-registry-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(path);
    ::setenv("KESTREL_REGISTRY", path.c_str(), 1);
    return path.string();
}

}  // namespace kestrel::test
