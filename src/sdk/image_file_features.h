// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include "sdk/special_features.h"

namespace kestrel::sdk {

// The special features that inspect an image file named by paramReference2
// (0xA5001001..0xA5001005, 0xA5001018..0xA500101B); nothing for any other
// feature number.
std::optional<bool> run_image_file_feature(const SpecialFeatureCall& call);

}  // namespace kestrel::sdk
