// SPDX-License-Identifier: MIT
#pragma once

#include "transport/transports.h"

namespace kestrel::testing {

// Transports of a fake carrier's own, which it never uses: as its first base
// it is made before the carrier, so that the carrier can be made with it.
struct UnusedTransports {
    transport::Transports unused_transports;
};

}  // namespace kestrel::testing
