// SPDX-License-Identifier: MIT
#pragma once

// Shared between the port manager's own units only.

#include <cstddef>
#include <string>
#include <string_view>

#include "link/port_manager.h"

namespace kestrel::link::ports::detail {

inline constexpr std::size_t k_max_text = 255;

// Blanks and control characters count as white space, as in every name the hardware reports.
std::string limited(std::string_view text);

}  // namespace kestrel::link::ports::detail
