// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include "sdk/special_features.h"

namespace kestrel::sdk {

// The special features on what a run left behind on the current connection:
// the programming metrics file (0xA5002004) and the screen (0xA5001101);
// nothing for any other feature number.
std::optional<bool> run_result_feature(const SpecialFeatureCall& call);

}  // namespace kestrel::sdk
