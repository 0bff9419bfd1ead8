// SPDX-License-Identifier: MIT
#pragma once

// The interface firmware's side of its updates: the versions the framework
// channel reports, the framework update commands and the reboot that puts a
// new image to work.

#include <cstdint>
#include <optional>

#include "simulator.h"

namespace kestrel::sim {

// What a programmer reports when nothing more specific was configured:
// major * 100 + minor of its firmware version text, or the configured
// framework version.
std::uint32_t derived_framework_version(const Identity& identity);

// The version behind framework query t: 1 the bootloader, 5 the bootstrap,
// anything else the application (0 while the bootloader runs).
std::uint32_t framework_section_version(const ProgrammerState& state, std::uint8_t query);

// Framework update commands on channel 26 ([7, code, ...]); nothing when
// the request is not one of them.
std::optional<Reply> framework_update_request(ProgrammerState& state, const Request& request);

}  // namespace kestrel::sim
