// SPDX-License-Identifier: MIT
#pragma once

// What makes a pool definition usable, checked once when the pool is
// created so that no allocation can later fail on a number it cannot encode.

#include <cstdint>

#include "run_log.h"

namespace kestrel::runlog {

// Throws RunLogError naming what is wrong.
void check_pool_definition(const PoolDefinition& pool);

// How many numbers the pool holds: first, first + step, ... up to last.
std::uint64_t pool_count(const PoolDefinition& pool);

// The k-th number of the pool (k < pool_count).
std::uint64_t pool_value(const PoolDefinition& pool, std::uint64_t index);

}  // namespace kestrel::runlog
