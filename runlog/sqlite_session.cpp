// SPDX-License-Identifier: MIT
#include "sqlite_session.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "run_log.h"

namespace kestrel::runlog {

namespace {

// How long a writer waits for another process's transaction before it gives
// up with an error: far longer than any of ours holds the file.
constexpr int busy_timeout_ms = 15000;

// The shared statements number their parameters $1, $2, ...; SQLite reads ?1, ?2, ...
std::string sqlite_placeholders(std::string sql) {
    for (std::size_t at = 0; at + 1 < sql.size(); ++at)
        if (sql[at] == '$' && std::isdigit(static_cast<unsigned char>(sql[at + 1]))) sql[at] = '?';
    return sql;
}

// The writers of one file within this process take their turns in the order
// they asked: SQLite's own wait between processes retries on a timer, and a
// thread that keeps losing those retries to its neighbours could run out of
// time while they all make progress.
class WriterQueue {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

    static std::shared_ptr<WriterQueue> of_file(const std::string& path) {
        static std::mutex queues_mutex;
        static std::map<std::string, std::weak_ptr<WriterQueue>> queues;
        std::error_code error;
        const std::string key = std::filesystem::weakly_canonical(path, error).string();
        std::lock_guard lock(queues_mutex);
        std::shared_ptr<WriterQueue> queue = queues[key].lock();
        if (!queue) {
            queue = std::make_shared<WriterQueue>();
            queues[key] = queue;
        }
        return queue;
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0, serving_ = 0;
};

class SqliteSession : public SqlSession {
public:
    explicit SqliteSession(std::string path) : path_(std::move(path)) {
        make_folder();
        queue_ = WriterQueue::of_file(path_);
        const int opened = sqlite3_open_v2(path_.c_str(), &db_,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (opened != SQLITE_OK) {
            const std::string cause = unopened_cause(db_ ? cause_text() : sqlite3_errstr(opened));
            sqlite3_close(db_);
            throw RunLogError("cannot open the run log " + path_ + ": " + cause);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        try {
            // WAL: readers never wait for the writer, and a commit is one
            // append. synchronous=NORMAL: a commit is in the file (the
            // system's cache) when it returns, so a process that dies loses
            // nothing it committed; only a power loss can take the last
            // commits since the last sync, and begin_durable_write syncs
            // those that must survive even that.
            query("PRAGMA journal_mode = WAL");
            execute("PRAGMA synchronous = NORMAL");
            // A checkpoint syncs the file: one every few thousand runs
            // rather than every hundred keeps a run's commit off the disk's
            // pace. The log it leaves behind is cut back to a few megabytes.
            execute("PRAGMA wal_autocheckpoint = 8000");
            execute("PRAGMA journal_size_limit = 8388608");
        } catch (...) {
            close();
            throw;
        }
    }
    ~SqliteSession() override { close(); }

    Dialect dialect() const override { return Dialect::sqlite; }
    std::string where() const override { return path_; }

    Rows query(const std::string& sql, const Values& parameters = {}) override {
        sqlite3_stmt* statement = prepared(sql);
        Rows rows;
        bind(statement, parameters, sql);
        for (;;) {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_DONE) break;
            if (stepped != SQLITE_ROW) {
                const std::string cause = cause_text();
                sqlite3_reset(statement);
                fail(sql, cause);
            }
            rows.push_back(read_row(statement));
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rows;
    }

    void execute(const std::string& sql) override {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql, cause_text());
    }

    void begin_write() override {
        queue_->enter();
        in_queue_ = true;
        try {
            query("BEGIN IMMEDIATE", {});
        } catch (...) {
            leave_queue();
            throw;
        }
    }
    // FULL makes this commit sync the write-ahead log, and with it every
    // commit before it.
    void begin_durable_write() override {
        execute("PRAGMA synchronous = FULL");
        durable_ = true;
        try {
            begin_write();
        } catch (...) {
            end_durable();
            throw;
        }
    }
    // A commit that fails leaves the transaction to the caller's rollback.
    void commit() override {
        query("COMMIT", {});
        end_durable();
        leave_queue();
    }
    void rollback() noexcept override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        end_durable();
        leave_queue();
    }

private:
    // Only the default location's folder is made: it is the tools' own
    // (a data folder under the user's home). A log named explicitly in a
    // folder that does not exist is a mistyped path more often than a wish
    // for new folders, and is refused with the folder named.
    void make_folder() {
        if (path_ != default_log_location()) return;
        const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
        std::error_code error;
        if (!folder.empty() && !std::filesystem::exists(folder, error))
            std::filesystem::create_directories(folder, error);
        if (error) throw RunLogError("cannot open the run log " + path_ + ": " + error.message());
    }

    // SQLite's own text for a file it could not create names the last of its
    // attempts, not the reason: a folder the process may not write to.
    std::string unopened_cause(const std::string& sqlite_cause) const {
        std::error_code error;
        if (std::filesystem::exists(path_, error)) return sqlite_cause;
        std::string folder = std::filesystem::path(path_).parent_path().string();
        if (folder.empty()) folder = ".";
        if (access(folder.c_str(), W_OK | X_OK) != 0)
            return "cannot create it in " + folder + " (" + std::strerror(errno) + ")";
        return sqlite_cause;
    }

    void leave_queue() noexcept {
        if (in_queue_) queue_->leave();
        in_queue_ = false;
    }

    void end_durable() noexcept {
        if (durable_) sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        durable_ = false;
    }

    void close() noexcept {
        leave_queue();
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        statements_.clear();
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    std::string cause_text() const {
        std::string cause = sqlite3_errmsg(db_);
        const int system_error = sqlite3_system_errno(db_);
        if (system_error != 0) cause += std::string(" (") + std::strerror(system_error) + ")";
        return cause;
    }

    [[noreturn]] void fail(const std::string& sql, const std::string& cause) const {
        throw RunLogError(failing(sql) + " the run log " + path_ +
                          ": " + cause);
    }

    sqlite3_stmt* prepared(const std::string& sql) {
        const auto known = statements_.find(sql);
        if (known != statements_.end()) return known->second;
        sqlite3_stmt* statement = nullptr;
        const std::string text = sqlite_placeholders(sql);
        if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            fail(sql, cause_text());
        statements_.emplace(sql, statement);
        return statement;
    }

    void bind(sqlite3_stmt* statement, const Values& parameters, const std::string& sql) {
        int bound = SQLITE_OK;
        for (std::size_t i = 0; i < parameters.size() && bound == SQLITE_OK; ++i) {
            const int at = static_cast<int>(i + 1);
            const Value& value = parameters[i];
            if (const auto* number = std::get_if<std::int64_t>(&value)) {
                bound = sqlite3_bind_int64(statement, at, *number);
            } else if (const auto* text = std::get_if<std::string>(&value)) {
                bound = sqlite3_bind_text(statement, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
            } else if (const auto* blob = std::get_if<Blob>(&value)) {
                bound = sqlite3_bind_blob(statement, at, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
            } else {
                bound = sqlite3_bind_null(statement, at);
            }
        }
        if (bound != SQLITE_OK) {
            sqlite3_clear_bindings(statement);
            fail(sql, cause_text());
        }
    }

    static Row read_row(sqlite3_stmt* statement) {
        Row row;
        const int columns = sqlite3_column_count(statement);
        for (int column = 0; column < columns; ++column) {
            switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                row.values.emplace_back(std::int64_t{sqlite3_column_int64(statement, column)});
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                row.values.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
                row.values.emplace_back(Blob(bytes, bytes + sqlite3_column_bytes(statement, column)));
                break;
            }
            default:
                row.values.emplace_back(std::monostate{});
            }
        }
        return row;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    bool durable_ = false;
    std::shared_ptr<WriterQueue> queue_;
    bool in_queue_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<SqlSession> open_sqlite_session(const std::string& path) {
    return std::make_unique<SqliteSession>(path);
}

}  // namespace kestrel::runlog
