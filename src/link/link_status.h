// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kestrel::link {

// The process-wide link status word. Good while the current device answers;
// once a send or read fails it drops to failed and every later send and read
// is inert until the link is opened or identified again. Each connection keeps
// its own copy while another one is current.
inline constexpr std::uint16_t k_link_good = 0xFFFF;
inline constexpr std::uint16_t k_link_failed = 0;

std::uint16_t HS_ERROR();
void set_HS_ERROR(std::uint16_t status);
inline bool link_failed() { return HS_ERROR() == k_link_failed; }

// The link layer's trace lines say when they were written with the link down.
inline const char* link_status_prefix() { return link_failed() ? "(HS_ERROR=0!!!)" : ""; }

}  // namespace kestrel::link
