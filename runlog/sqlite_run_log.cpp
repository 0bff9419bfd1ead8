// SPDX-License-Identifier: MIT
#include "sqlite_run_log.h"

#include "process_facts.h"
#include "schema.h"
#include "sql_run_log.h"
#include "sqlite_session.h"

namespace kestrel::runlog {

namespace {

// One machine's processes share the file, so a writer is gone when the
// machine has booted since it opened the log, or when its process is no
// longer running (or its pid now belongs to a later process). A writer on
// another host, or in another pid namespace of this boot, cannot be judged
// from here and is left alone.
bool writer_gone(const Row& writer, const WriterIdentity& us, const ProcessFacts& facts) {
    const std::string host = writer.text(1);
    if (host != us.host) return false;
    if (writer.text(2) != facts.boot_id) return true;
    if (writer.text(3) != facts.pid_namespace) return false;
    return !process_running(writer.integer(4), writer.integer(5));
}

class SqliteRunLog : public SqlRunLog {
public:
    SqliteRunLog(const std::string& path, const WriterIdentity& writer)
        : SqlRunLog(open_sqlite_session(path), writer) {
        migrate(session(), run_log_migrations());
        const ProcessFacts facts = this_process_facts();
        // One transaction: two openers never both judge the same writer.
        in_write_transaction(session(), [&] {
            set_writer_id(insert_writer(facts));
            const Rows writers = session().query(
                "SELECT id, host, boot_id, pid_namespace, pid, process_start FROM writers WHERE id <> $1",
                {Value{writer_id()}});
            for (const Row& other : writers)
                if (writer_gone(other, this->writer(), facts)) retire_writer(other.integer(0));
            mark_orphaned_runs();
        });
    }
    ~SqliteRunLog() override { remove_writer(); }
};

}  // namespace

std::unique_ptr<RunLog> open_sqlite_run_log(const std::string& path, const WriterIdentity& writer) {
    return std::make_unique<SqliteRunLog>(path, writer);
}

}  // namespace kestrel::runlog
