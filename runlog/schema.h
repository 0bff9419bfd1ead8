// SPDX-License-Identifier: MIT
#pragma once

// The run log's schema, one text for both storages, and the migrations that
// bring a log up to the version this program knows. A log written by a newer
// program is refused rather than touched.

#include <string>
#include <vector>

#include "sql_session.h"

namespace kestrel::runlog {

struct Migration {
    int version = 0;  // the schema version once its statements have run
    std::vector<std::string> statements;  // {id}, {int} and {blob} stand for each storage's types
};

// Every migration this program knows, oldest first.
const std::vector<Migration>& run_log_migrations();

// Runs the migrations the log has not had yet, all in one transaction, and
// returns the log's version. Throws RunLogError for a log newer than the
// last of `migrations`.
int migrate(SqlSession& session, const std::vector<Migration>& migrations);

// A statement of the shared schema with the storage's own types.
std::string for_dialect(const std::string& statement, Dialect dialect);

// The advisory-lock class PostgreSQL logs take their locks in (migrations and live writers).
constexpr int postgres_lock_class = 0x4B52;

}  // namespace kestrel::runlog
