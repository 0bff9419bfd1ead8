// SPDX-License-Identifier: MIT
#include "postgres_run_log.h"

#include "postgres_session.h"
#include "process_facts.h"
#include "schema.h"
#include "sql_run_log.h"

namespace kestrel::runlog {

namespace {

// Each open writer holds a session-level advisory lock on its own id for as
// long as its connection lives. The server drops it when the session ends,
// however the writer died, so another session that can take the lock knows
// the writer is gone, on whichever station it ran.
const std::string writer_lock_key =
    std::to_string(postgres_lock_class) + ", CAST($1 % 2147483647 AS integer)";

class PostgresRunLog : public SqlRunLog {
public:
    PostgresRunLog(std::unique_ptr<PostgresSession> session, const WriterIdentity& writer)
        : SqlRunLog(std::move(session), writer), postgres_(static_cast<PostgresSession&>(this->session())) {
        migrate(postgres_, run_log_migrations());
        register_writer();
        postgres_.on_reconnect([this] { register_writer(); });
        retire_gone_writers();
    }
    ~PostgresRunLog() override {
        // A lost connection has already let the lock go; the next opener tidies the row.
        if (postgres_.connected()) remove_writer();
    }

private:
    // On a reconnection the writer keeps its id: its rows are still its own
    // unless another opener found it gone meanwhile (then they are
    // INTERRUPTED, and its finish leaves them so).
    void register_writer() {
        in_write_transaction(postgres_, [&] {
            set_writer_id(insert_writer(this_process_facts(), writer_id()));
            // Taken before the row is visible to anyone: no opener sees a
            // writer without its lock.
            postgres_.query("SELECT pg_advisory_lock(" + writer_lock_key + ")", {Value{writer_id()}});
        });
    }

    void retire_gone_writers() {
        const Rows others = postgres_.query("SELECT id FROM writers WHERE id <> $1", {Value{writer_id()}});
        for (const Row& other : others) {
            const Value id{other.integer(0)};
            const Rows taken = postgres_.query("SELECT pg_try_advisory_lock(" + writer_lock_key + ")", {id});
            if (taken.empty() || taken[0].integer(0) == 0) continue;
            try {
                in_write_transaction(postgres_, [&] { retire_writer(other.integer(0)); });
            } catch (...) {
                postgres_.query("SELECT pg_advisory_unlock(" + writer_lock_key + ")", {id});
                throw;
            }
            postgres_.query("SELECT pg_advisory_unlock(" + writer_lock_key + ")", {id});
        }
        in_write_transaction(postgres_, [&] { mark_orphaned_runs(); });
    }

    PostgresSession& postgres_;
};

}  // namespace

std::unique_ptr<RunLog> open_postgres_run_log(const std::string& url, const WriterIdentity& writer) {
    return std::make_unique<PostgresRunLog>(std::make_unique<PostgresSession>(url), writer);
}

}  // namespace kestrel::runlog
