// SPDX-License-Identifier: MIT
#pragma once

// Gang programming: one run on each of several programmers at the same time.
// Each programmer gets a worker process of its own (`kestrelctl run PORT N
// --events`), because the library's lock is per process: in one process the
// programmers would take turns at every exchange.

#include <string>
#include <vector>

#include "run_request.h"

namespace kestrelctl {

// Runs the request on every port at once, shows one live line per programmer
// (on a terminal) and a summary of each result. The exit code is 0 when every
// run passed, else the first failing programmer's, in the order given.
int run_gang(const RunRequest& request, const std::vector<std::string>& ports);

}  // namespace kestrelctl
