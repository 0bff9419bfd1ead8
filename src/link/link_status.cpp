// SPDX-License-Identifier: MIT
#include "link/link_status.h"

#include <atomic>

namespace kestrel::link {
namespace {
// Written under the API lock; atomic only so that diagnostics read from other threads stay defined.
std::atomic<std::uint16_t> g_hs_error{k_link_good};
}  // namespace

std::uint16_t HS_ERROR() { return g_hs_error.load(std::memory_order_relaxed); }

void set_HS_ERROR(std::uint16_t status) { g_hs_error.store(status, std::memory_order_relaxed); }

}  // namespace kestrel::link
