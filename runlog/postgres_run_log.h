// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "run_log.h"

namespace kestrel::runlog {

// Connects to url, applies the migrations, registers this writer under its advisory lock and
// retires writers found gone.
std::unique_ptr<RunLog> open_postgres_run_log(const std::string& url, const WriterIdentity& writer);

}  // namespace kestrel::runlog
