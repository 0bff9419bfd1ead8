// SPDX-License-Identifier: MIT
#pragma once

// The station's own connection to the run log: the API's queries, pools,
// and the rows of the runs its workers record. The workers write their rows
// themselves; one connection serves every HTTP thread in turn.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run_log.h"

namespace kestrel::station {

namespace runlog = kestrel::runlog;

struct MinuteCount {
    runlog::UtcMilliseconds minute_utc_ms = 0;
    std::size_t runs = 0;
    std::size_t pass = 0;
};

struct StationYield {
    std::string station;
    std::size_t runs = 0, pass = 0, fail = 0, other = 0;
};

class StationLog {
public:
    // Opening marks the rows of writers that are gone INTERRUPTED, this
    // station's own workers killed with it included.
    StationLog(const std::string& location, const std::string& station);

    std::vector<runlog::RunRecord> runs(const runlog::RunFilter& filter);
    std::optional<runlog::RunRecord> run(std::int64_t id);
    std::vector<runlog::PoolState> pools();
    std::optional<runlog::PoolState> pool(const std::string& name);
    void create_pool(const runlog::PoolDefinition& pool);

    // Runs that ended in each of the last `minutes` minutes, oldest first.
    std::vector<MinuteCount> per_minute(int minutes, const std::optional<std::string>& station);
    // Every station's finished runs since `since`.
    std::vector<StationYield> fleet(runlog::UtcMilliseconds since);

    const std::string& location() const { return location_; }
    std::string where();
    bool shared() const { return runlog::is_postgres_url(location_); }

private:
    std::mutex mutex_;
    std::string location_;
    std::unique_ptr<runlog::RunLog> log_;
};

}  // namespace kestrel::station
