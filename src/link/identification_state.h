// SPDX-License-Identifier: MIT
#pragma once

// Shared between the identification units only.

#include <optional>

#include "link/identification.h"
#include "transport/device_information.h"

namespace kestrel::link::identification::detail {

struct IdentificationState {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t version_number = 0;
    bool meridian = false;
    bool force_update = false;
    std::uint8_t update_family = k_no_update_family;
    bool update_done = false;
    bool announce = true;
    bool update_busy = false;
    std::int32_t model_code = -1;
    FileSlots slots;
    FileSlots kestrel_names;
    std::array<std::uint16_t, 3> shift_speeds{3, 3, 0};
    std::string folder_override;
    FirmwareUpdater updater;
};

IdentificationState& state();

// The programmer's device information reply (request 0x20), parsed; nothing when it did not answer.
std::optional<transport::DeviceInformation> query_device_information(Link& link);


}  // namespace kestrel::link::identification::detail
