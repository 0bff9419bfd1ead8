// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <vector>

#include "run_log.h"

namespace kestrel::runlog {

// One header row and one row a run, quoted as RFC 4180 asks (CRLF line ends).
void write_csv(std::ostream& out, const std::vector<RunRecord>& runs);

}  // namespace kestrel::runlog
