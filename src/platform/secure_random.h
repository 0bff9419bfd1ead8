// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>

namespace kestrel::platform {

// Fills `bytes` from the kernel's cryptographic random source. False when
// the source could not deliver (never silently weaker bytes).
bool secure_random(std::span<std::uint8_t> bytes) noexcept;

}  // namespace kestrel::platform
