// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "device/image_files.h"
#include "device/json_channel.h"
#include "sdk/session.h"
#include "sdk/special_features.h"

namespace kestrel::sdk {

// The special features on keys and objects (0xA5001011..0xA5001013) and on
// key documents (0xA5001015..0xA5001017, 0xA500101C, 0xA500101D); nothing
// for any other feature number.
std::optional<bool> run_key_feature(const SpecialFeatureCall& call);

// Sends the settings document in the file to the programmer's object store.
// An image key is first encrypted to that programmer alone; any other
// document goes as it is. A failed command when the file cannot be read, or
// the key cannot be prepared for the programmer.
device::json::CommandResult add_object_from_file(Session& session, const std::string& path);

// A container's metadata opened with a key document, for the image file
// features (the companion loaded on first need).
device::image::TextResult open_container_metadata(const device::SettingsDocument& key,
                                                  const device::SettingsDocument& container);

}  // namespace kestrel::sdk
