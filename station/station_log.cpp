// SPDX-License-Identifier: MIT
#include "station_log.h"

#include <filesystem>
#include <map>

namespace kestrel::station {

namespace {

// One minute in milliseconds, the unit of runlog::UtcMilliseconds.
constexpr runlog::UtcMilliseconds k_minute_ms = 60'000;

// The workers run in folders of their own, so a file must be named absolutely.
std::string absolute_location(const std::string& location) {
    // An empty location becomes runlog's default, and a PostgreSQL URL passes through unchanged. A
    // file path is made absolute and normalized, so "logs/../run.db" from /srv becomes
    // /srv/run.db.
    if (location.empty()) return runlog::default_log_location();
    if (runlog::is_postgres_url(location)) return location;
    return std::filesystem::absolute(location).lexically_normal().string();
}

}  // namespace

// location_ is declared before log_ in the header, so it is already set when open_run_log uses it.
StationLog::StationLog(const std::string& location, const std::string& station)
    : location_(absolute_location(location)),
      log_(runlog::open_run_log(location_, runlog::this_process(station))) {}

// Each query holds mutex_, so the one connection serves one HTTP thread at a time.
std::vector<runlog::RunRecord> StationLog::runs(const runlog::RunFilter& filter) {
    const std::lock_guard lock(mutex_);
    return log_->runs(filter);
}

std::optional<runlog::RunRecord> StationLog::run(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return log_->run(id);
}

std::vector<runlog::PoolState> StationLog::pools() {
    const std::lock_guard lock(mutex_);
    return log_->pools();
}

std::optional<runlog::PoolState> StationLog::pool(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return log_->pool(name);
}

void StationLog::create_pool(const runlog::PoolDefinition& pool) {
    const std::lock_guard lock(mutex_);
    log_->create_pool(pool);
}

std::string StationLog::where() {
    const std::lock_guard lock(mutex_);
    return log_->where();
}

std::vector<MinuteCount> StationLog::per_minute(int minutes, const std::optional<std::string>& station) {
    // At 10:05:30 with minutes = 3, now floors to 10:05 and two minutes are taken off, so the
    // buckets start at 10:03, 10:04 and 10:05.
    const runlog::UtcMilliseconds first = (runlog::now_utc_ms() / k_minute_ms - (minutes - 1)) * k_minute_ms;
    std::vector<MinuteCount> counts(static_cast<std::size_t>(minutes));
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i].minute_utc_ms = first + static_cast<runlog::UtcMilliseconds>(i) * k_minute_ms;
    runlog::RunFilter filter;
    // A run that ended in the first minute may have started a while before it.
    filter.since = first - 60 * k_minute_ms;
    filter.station = station;
    for (const runlog::RunRecord& run : runs(filter)) {
        // Unfinished runs and runs that ended before the window are skipped. The index check drops
        // runs that ended after the last bucket's start plus one minute.
        if (!run.ended_utc_ms || *run.ended_utc_ms < first) continue;
        const auto index = static_cast<std::size_t>((*run.ended_utc_ms - first) / k_minute_ms);
        if (index >= counts.size()) continue;
        ++counts[index].runs;
        // The bool adds 1 for a pass and 0 otherwise.
        counts[index].pass += run.result == runlog::Result::pass;
    }
    return counts;
}

// Rows still marked started are left out. Other counts every result that is neither pass nor fail.
// The map keys stations by name, so the list comes back in name order.
std::vector<StationYield> StationLog::fleet(runlog::UtcMilliseconds since) {
    runlog::RunFilter filter;
    filter.since = since;
    std::map<std::string, StationYield> stations;
    for (const runlog::RunRecord& run : runs(filter)) {
        if (run.result == runlog::Result::started) continue;
        StationYield& yield = stations[run.station];
        yield.station = run.station;
        ++yield.runs;
        yield.pass += run.result == runlog::Result::pass;
        yield.fail += run.result == runlog::Result::fail;
        yield.other += run.result != runlog::Result::pass && run.result != runlog::Result::fail;
    }
    std::vector<StationYield> all;
    for (auto& [name, yield] : stations) all.push_back(yield);
    return all;
}

}  // namespace kestrel::station
