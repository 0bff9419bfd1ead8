// SPDX-License-Identifier: MIT
#include "schema.h"

namespace kestrel::runlog {

namespace {

// Version 1. Integers are 64-bit in both storages; unsigned 64-bit values
// (pool numbers) are stored as the signed integer with the same bits.
// errors holds a JSON array of {"code", "text"}; metrics the run's metrics
// document as read, else ''.
const std::vector<std::string> version_1{
    "CREATE TABLE writers ("
    " id {id},"
    " station TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " pid {int} NOT NULL,"
    " boot_id TEXT NOT NULL,"
    " pid_namespace TEXT NOT NULL,"
    " process_start {int} NOT NULL,"
    " opened_utc_ms {int} NOT NULL)",

    "CREATE TABLE pools ("
    " name TEXT PRIMARY KEY,"
    " value_first {int} NOT NULL,"
    " value_last {int} NOT NULL,"
    " step {int} NOT NULL,"
    " count {int} NOT NULL,"
    " encoding TEXT NOT NULL,"
    " prefix TEXT NOT NULL,"
    " width {int} NOT NULL,"
    " mac_base {int} NOT NULL,"
    " target_address {int} NOT NULL,"
    " next_index {int} NOT NULL DEFAULT 0,"
    " created_utc_ms {int} NOT NULL,"
    " CHECK (next_index >= 0 AND next_index <= count))",

    "CREATE TABLE runs ("
    " id {id},"
    " writer_id {int} NOT NULL,"
    " station TEXT NOT NULL,"
    " writer_host TEXT NOT NULL,"
    " writer_pid {int} NOT NULL,"
    " port TEXT NOT NULL,"
    " programmer_name TEXT NOT NULL,"
    " programmer_address TEXT NOT NULL,"
    " image_file TEXT NOT NULL,"
    " image_description TEXT NOT NULL,"
    " image_crc {int} NOT NULL,"
    " image_number {int} NOT NULL,"
    " job TEXT NOT NULL,"
    " serial_pool TEXT,"
    " serial_value {int},"
    " serial_text TEXT,"
    " serial_bytes {blob},"
    " serial_target_address {int},"
    " serial_written {int} NOT NULL DEFAULT 0,"
    " started_utc_ms {int} NOT NULL,"
    " ended_utc_ms {int},"
    " result TEXT NOT NULL,"
    " errors TEXT NOT NULL DEFAULT '[]',"
    " last_error_code {int} NOT NULL DEFAULT 0,"
    " last_error_address {int} NOT NULL DEFAULT 0,"
    " metrics TEXT NOT NULL DEFAULT '',"
    " interrupted_by TEXT NOT NULL DEFAULT '')",

    "CREATE INDEX runs_started ON runs (started_utc_ms)",
    "CREATE INDEX runs_port ON runs (port)",
    "CREATE INDEX runs_serial_text ON runs (serial_text)",
    "CREATE INDEX runs_result ON runs (result)",
    // The storage itself refuses a number handed out twice.
    "CREATE UNIQUE INDEX runs_pool_serial ON runs (serial_pool, serial_value) WHERE serial_pool IS NOT NULL",
    "CREATE INDEX runs_started_by_writer ON runs (writer_id) WHERE result = 'STARTED'",
};

// Replaces every occurrence of `from` in place, so " pid {int} NOT NULL" becomes " pid INTEGER NOT
// NULL". The search resumes just past the inserted text, so a replacement that itself contains
// `from` is not rewritten again.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Reads the log's recorded version. It gives 0 for a log with no version row yet, since MAX over
// an empty table yields one row holding NULL.
int stored_version(SqlSession& session) {
    const Rows rows = session.query("SELECT MAX(version) FROM schema_version");
    return rows.empty() || rows[0].is_null(0) ? 0 : static_cast<int>(rows[0].integer(0));
}

}  // namespace

// A function-local static, built once on the first call; C++ runs that initialisation only once
// even when first calls race.
const std::vector<Migration>& run_log_migrations() {
    static const std::vector<Migration> migrations{{1, version_1}};
    return migrations;
}

// Swaps the three placeholders for the storage's types. For SQLite " id {id}," becomes " id
// INTEGER PRIMARY KEY AUTOINCREMENT,", and for PostgreSQL it becomes " id BIGSERIAL PRIMARY KEY,".
// Statements without placeholders come back unchanged.
std::string for_dialect(const std::string& statement, Dialect dialect) {
    const bool sqlite = dialect == Dialect::sqlite;
    std::string text = statement;
    // AUTOINCREMENT: an id is never given again, even after the newest row is gone.
    replace_all(text, "{id}", sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY");
    // SQLite's INTEGER holds 64 bits like BIGINT, so both storages keep the same range. {id} is a
    // placeholder of its own because SQLite accepts AUTOINCREMENT only on a column declared
    // INTEGER PRIMARY KEY.
    replace_all(text, "{int}", sqlite ? "INTEGER" : "BIGINT");
    replace_all(text, "{blob}", sqlite ? "BLOB" : "BYTEA");
    return text;
}

// Expects `migrations` oldest first, as run_log_migrations returns it. The last entry's version is
// taken as the newest this program knows, and an empty list knows only version 0.
int migrate(SqlSession& session, const std::vector<Migration>& migrations) {
    const int known = migrations.empty() ? 0 : migrations.back().version;
    return in_write_transaction(session, [&] {
        // Openers of a new PostgreSQL log would otherwise race to create the same tables.
        if (session.dialect() == Dialect::postgres)
            session.query("SELECT pg_advisory_xact_lock(" + std::to_string(postgres_lock_class) + ", 0)");
        // Created before the version is read, so a brand-new log reads as version 0 and gets every
        // migration. IF NOT EXISTS leaves an existing table and its row alone.
        session.execute(for_dialect("CREATE TABLE IF NOT EXISTS schema_version (version {int} NOT NULL)",
                                    session.dialect()));
        const int version = stored_version(session);
        // Checked before any migration statement runs, so a newer log is refused with its tables
        // untouched.
        if (version > known)
            throw RunLogError("the run log " + session.where() + " has schema version " + std::to_string(version) +
                              ", newer than this program knows (" + std::to_string(known) +
                              "): use a newer program; the log is left as it is");
        for (const Migration& migration : migrations) {
            // Skips what the log already has: a log at version 1 given migrations {1, 2} runs only
            // version 2's statements.
            if (migration.version <= version) continue;
            for (const std::string& statement : migration.statements)
                session.execute(for_dialect(statement, session.dialect()));
        }
        // Rewritten only when migrations ran. Deleting before inserting keeps the table at a
        // single row holding the new version.
        if (version < known) {
            session.query("DELETE FROM schema_version");
            session.query("INSERT INTO schema_version (version) VALUES ($1)", {Value{std::int64_t{known}}});
        }
        // Reaching here means version <= known, and after the loop the log is at known, so known
        // is the log's version in every case.
        return known;
    });
}

}  // namespace kestrel::runlog
