// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/registry_store.h"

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

// Points COM port `number` at a device path (a pseudo-terminal in the tests),
// where a station's settings would name its serial adapter.
inline void map_com_port(int number, const std::string& device_path) {
    platform::registry::write_string(platform::registry::Hive::current_user,
                                     "Software\\Kexxon Instruments\\Serial Ports", "COM" + std::to_string(number),
                                     device_path);
}

}  // namespace kestrel::test
