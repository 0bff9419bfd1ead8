// SPDX-License-Identifier: MIT
#pragma once

// The run log over any SqlSession: the rows, the pools and the allocation
// rule live here once; a storage adds only how it tells a writer that is
// gone from one still running.

#include <memory>
#include <mutex>

#include "process_facts.h"
#include "run_log.h"
#include "sql_session.h"

namespace kestrel::runlog {

class SqlRunLog : public RunLog {
public:
    std::int64_t begin_run(const RunStart& start) override;
    AllocatedSerial allocate_serial(std::int64_t run_id, const std::string& pool) override;
    void mark_serial_written(std::int64_t run_id) override;
    void finish_run(std::int64_t run_id, const RunEnd& end) override;
    std::vector<RunRecord> runs(const RunFilter& filter) override;
    std::optional<RunRecord> run(std::int64_t run_id) override;
    void create_pool(const PoolDefinition& pool) override;
    std::optional<PoolState> pool(const std::string& name) override;
    std::vector<PoolState> pools() override;
    std::string where() const override;

protected:
    SqlRunLog(std::unique_ptr<SqlSession> session, const WriterIdentity& writer);

    SqlSession& session() { return *session_; }
    const WriterIdentity& writer() const { return writer_; }
    std::int64_t writer_id() const { return writer_id_; }
    void set_writer_id(std::int64_t id) { writer_id_ = id; }

    // Inserts this writer's row inside the caller's transaction and returns
    // its id: a new one, or `id` again (a writer that reconnects keeps its id).
    std::int64_t insert_writer(const ProcessFacts& facts, std::int64_t id = 0);
    // The STARTED rows of a writer that is gone become INTERRUPTED, and its row goes.
    void retire_writer(std::int64_t gone_writer_id);
    // STARTED rows whose writer has no row any more (it closed its log without finishing them).
    void mark_orphaned_runs();
    // The writer's row goes when its log is closed; called by the storages' destructors.
    void remove_writer() noexcept;

private:
    std::string interrupted_by() const;
    std::int64_t pool_index_to_allocate(const std::string& pool, PoolDefinition& definition);

    std::unique_ptr<SqlSession> session_;
    WriterIdentity writer_;
    std::int64_t writer_id_ = 0;
    std::mutex mutex_;
};

}  // namespace kestrel::runlog
