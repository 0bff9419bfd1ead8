// SPDX-License-Identifier: MIT
#pragma once

// Firmware update of hardware that speaks the Meridian framework: each
// section (bootloader, bootstrap, application) is erased, blank checked,
// written in chunks and sealed with its checksum, and the hardware reboots
// into it. Progress texts go to the channel the caller hands over.

#include <cstdint>
#include <string>

#include "firmware/meridian_commands.h"
#include "firmware/update_progress.h"
#include "link/identification.h"
#include "link/link_protocol.h"

namespace kestrel::firmware::meridian {

inline constexpr std::uint32_t k_reboot_limit_ms = 20000;

// "Bootloader", "Bootstrap" or "Application".
const char* section_name(int section);

// Sends 161 without waiting for an answer the hardware may not give, then
// waits within `limit_ms` for it to come back; true when it did.
bool reboot_to_bootloader(link::Link& link, std::uint32_t limit_ms);

struct SectionUpdate {
    int section = 0;
    int family = 0;  // 1 a Wayfinder probe, 2 a Kestrel programmer
    link::identification::UpdateFile file;
    link::identification::MeridianHardware hardware;
};

// One section, from its file; true when the hardware runs the new image.
// Texts go to `channel`.
bool update_section(link::Link& link, const SectionUpdate& update, ProgressChannel& channel,
                    const CommandBuilder& commands = CommandBuilder());

struct PathResult {
    bool updated = false;  // at least one section was updated, and none failed
    bool failed = false;   // a section update failed part-way
};

// Compares each section of the hardware with its newest file and updates
// the older ones, in the order the family needs them.
PathResult run_meridian_path(link::Link& link, const link::identification::UpdateRequest& request,
                             ProgressChannel& channel);

}  // namespace kestrel::firmware::meridian
