// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "run_log.h"

namespace kestrel::runlog {

// Migrates the schema, then in one transaction registers this writer and retires writers judged
// gone.
std::unique_ptr<RunLog> open_sqlite_run_log(const std::string& path, const WriterIdentity& writer);

}  // namespace kestrel::runlog
