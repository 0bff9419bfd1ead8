// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "sql_session.h"

namespace kestrel::runlog {

// Opens (creating it and its folder when missing) the SQLite file at `path`
// in WAL mode. Throws RunLogError naming the file and the cause.
std::unique_ptr<SqlSession> open_sqlite_session(const std::string& path);

}  // namespace kestrel::runlog
