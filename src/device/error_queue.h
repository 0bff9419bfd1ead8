// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/link_protocol.h"

namespace kestrel::device {

// The fatal errors a current-generation programmer queued during its last
// run, each with the programmer's own description.
struct FatalErrorQueue {
    int blob_error = 0;  // non-zero: the queue could not be fetched
    std::vector<std::int32_t> codes;
    std::vector<std::string> descriptions;
};

FatalErrorQueue read_fatal_error_queue(link::Link& link);

}  // namespace kestrel::device
