// SPDX-License-Identifier: MIT
#pragma once

// One connection to a storage, as the shared run-log code sees it: the same
// statements (written with $1, $2, ... placeholders) run on SQLite and on
// PostgreSQL, values travel as one small variant, and each storage keeps its
// statements prepared for the life of the connection.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "run_log.h"

namespace kestrel::runlog {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, std::string, Blob>;
using Values = std::vector<Value>;

struct Row {
    Values values;

    bool is_null(std::size_t column) const { return std::holds_alternative<std::monostate>(values.at(column)); }
    std::int64_t integer(std::size_t column) const;  // 0 for NULL
    std::string text(std::size_t column) const;      // empty for NULL
    Blob blob(std::size_t column) const;              // empty for NULL
};
using Rows = std::vector<Row>;

enum class Dialect { sqlite, postgres };

class SqlSession {
public:
    virtual ~SqlSession() = default;

    virtual Dialect dialect() const = 0;
    // Runs one statement with its parameters; throws RunLogError naming the log and the cause.
    virtual Rows query(const std::string& sql, const Values& parameters = {}) = 0;
    // Runs statements without parameters (schema scripts).
    virtual void execute(const std::string& sql) = 0;
    // A transaction that takes the right to write at once, so that two
    // writers never both read a pool's counter before either updates it.
    virtual void begin_write() = 0;
    // The same, for a transaction whose commit must also survive a power
    // loss (a serial number handed out): it reaches the disk before commit returns.
    virtual void begin_durable_write() { begin_write(); }
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    virtual std::string where() const = 0;
};

// How a storage's error message begins for a statement that failed.
inline std::string failing(const std::string& sql) {
    return sql.starts_with("SELECT") ? "cannot read" : "cannot write";
}

enum class Durability { process_crash, power_loss };

// Runs `work` in a write transaction: committed if it returns, rolled back if it throws.
template <typename Work>
auto in_write_transaction(SqlSession& session, Work&& work, Durability durability = Durability::process_crash) {
    if (durability == Durability::power_loss)
        session.begin_durable_write();
    else
        session.begin_write();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            session.commit();
        } else {
            auto result = work();
            session.commit();
            return result;
        }
    } catch (...) {
        session.rollback();
        throw;
    }
}

}  // namespace kestrel::runlog
