// SPDX-License-Identifier: MIT
#include "sql_run_log.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "pool_rules.h"

namespace kestrel::runlog {

namespace {

// The column order is the index order run_from_row reads, from 0 for id up to 23 for
// interrupted_by. A column added here must be read there at the same position. The writer columns
// are stored but not read back.
constexpr const char* run_columns =
    "id, station, port, programmer_name, programmer_address, image_file, image_description, image_crc,"
    " image_number, job, serial_pool, serial_value, serial_text, serial_bytes, serial_target_address,"
    " serial_written, started_utc_ms, ended_utc_ms, result, errors, last_error_code, last_error_address,"
    " metrics, interrupted_by";

// next_index and count come after target_address here, unlike in the table.
// pool_definition_from_row reads positions 0 to 8, pool_state_from_row reads 9 to 11, and
// pool_index_to_allocate reads next_index at position 9 of its RETURNING row.
constexpr const char* pool_columns =
    "name, value_first, value_last, step, encoding, prefix, width, mac_base, target_address, next_index, count,"
    " created_utc_ms";

Value integer(std::int64_t value) { return Value{value}; }
// Keeps the bits, as the schema stores unsigned numbers. Values above the signed maximum are
// stored negative, and the static_cast to std::uint64_t on reading restores them.
Value unsigned_integer(std::uint64_t value) { return Value{static_cast<std::int64_t>(value)}; }
// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // A NUL lead falls through to length 0 like any bad byte, so text() replaces NULs too.
    if (lead > 0 && lead < 0x80) return 1;
    // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte forms) and 0xF5 upward get no
    // length and are refused.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text is refused instead of read past the end.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // The second-byte limits refuse overlong three- and four-byte forms, UTF-16 surrogates (0xED
    // above 0x9F) and anything past U+10FFFF (0xF4 above 0x8F).
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// Texts reach the log as UTF-8 without NULs, whatever a programmer or a
// caller sent: PostgreSQL refuses anything else, and both storages must keep
// the same rows. What is not is replaced by U+FFFD.
Value text(const std::string& value) {
    std::string clean;
    clean.reserve(value.size());
    // A refused sequence costs one replacement per byte, and scanning resumes at the next byte. So
    // "\xE0\x80\x80" becomes three U+FFFD, while "\xC3\xA9" is kept as it is.
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t length = utf8_sequence(value, at);
        if (length == 0) {
            // The UTF-8 encoding of U+FFFD.
            clean += "\xEF\xBF\xBD";
            ++at;
        } else {
            clean.append(value, at, length);
            at += length;
        }
    }
    return Value{std::move(clean)};
}

// Produces compact JSON such as [{"code":5,"text":"x"}]. The replace handler substitutes invalid
// UTF-8 in a text instead of throwing.
std::string errors_to_json(const std::vector<ErrorEntry>& errors) {
    nlohmann::json list = nlohmann::json::array();
    for (const ErrorEntry& error : errors) list.push_back({{"code", error.code}, {"text", error.text}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<ErrorEntry> errors_from_json(const std::string& stored) {
    std::vector<ErrorEntry> errors;
    // Parsing without exceptions yields a discarded value for bad input, and that is not an array,
    // so a damaged column reads as no errors.
    const nlohmann::json list = nlohmann::json::parse(stored, nullptr, false);
    if (!list.is_array()) return errors;
    for (const nlohmann::json& entry : list) {
        if (!entry.is_object()) continue;
        // Missing keys read as code 0 and empty text; entries that are not objects were skipped
        // above.
        errors.push_back({entry.value("code", 0), entry.value("text", std::string())});
    }
    return errors;
}

RunRecord run_from_row(const Row& row) {
    RunRecord run;
    run.id = row.integer(0);
    run.station = row.text(1);
    run.programmer = {row.text(2), row.text(3), row.text(4)};
    run.image = {row.text(5), row.text(6), static_cast<std::uint32_t>(row.integer(7))};
    run.image_number = static_cast<std::int32_t>(row.integer(8));
    run.job = row.text(9);
    // allocate_serial writes serial_pool together with the other serial columns, so a NULL pool
    // means the run has no serial.
    if (!row.is_null(10)) {
        AllocatedSerial serial;
        serial.pool = row.text(10);
        serial.value = static_cast<std::uint64_t>(row.integer(11));
        serial.text = row.text(12);
        serial.bytes = row.blob(13);
        serial.target_address = static_cast<std::uint32_t>(row.integer(14));
        run.serial = std::move(serial);
    }
    run.serial_written = row.integer(15) != 0;
    run.started_utc_ms = row.integer(16);
    if (!row.is_null(17)) run.ended_utc_ms = row.integer(17);
    // A result text this program does not know reads as an error instead of failing the whole
    // read.
    run.result = result_from_text(row.text(18)).value_or(Result::error);
    run.errors = errors_from_json(row.text(19));
    run.last_error_code = static_cast<std::int32_t>(row.integer(20));
    run.last_error_address = static_cast<std::uint32_t>(row.integer(21));
    run.metrics_json = row.text(22);
    run.interrupted_by = row.text(23);
    return run;
}

PoolDefinition pool_definition_from_row(const Row& row) {
    PoolDefinition pool;
    pool.name = row.text(0);
    pool.first = static_cast<std::uint64_t>(row.integer(1));
    pool.last = static_cast<std::uint64_t>(row.integer(2));
    pool.step = static_cast<std::uint64_t>(row.integer(3));
    // An unknown encoding text falls back to decimal_text.
    pool.encoding = encoding_from_text(row.text(4)).value_or(SerialEncoding::decimal_text);
    pool.prefix = row.text(5);
    pool.width = static_cast<std::uint32_t>(row.integer(6));
    pool.mac_base = static_cast<std::uint64_t>(row.integer(7));
    pool.target_address = static_cast<std::uint32_t>(row.integer(8));
    return pool;
}

// allocated is next_index, the number handed out so far. next_value is set only while numbers
// remain: first 100, step 3 and next_index 2 give 106. An exhausted pool leaves next_value as
// PoolState default-constructs it.
PoolState pool_state_from_row(const Row& row) {
    PoolState state;
    state.definition = pool_definition_from_row(row);
    state.allocated = static_cast<std::uint64_t>(row.integer(9));
    const auto count = static_cast<std::uint64_t>(row.integer(10));
    if (state.allocated < count) state.next_value = pool_value(state.definition, state.allocated);
    state.created_utc_ms = row.integer(11);
    return state;
}

}  // namespace

SqlRunLog::SqlRunLog(std::unique_ptr<SqlSession> session, const WriterIdentity& writer)
    : session_(std::move(session)), writer_(writer) {}

std::string SqlRunLog::where() const { return session_->where(); }

// Gives this process's station, host and pid, joined by spaces. It is recorded on the runs this
// log marks INTERRUPTED for writers that are gone.
std::string SqlRunLog::interrupted_by() const {
    return writer_.station + " " + writer_.host + " " + std::to_string(writer_.pid);
}

// Inserts a STARTED row stamped with the current time and returns its id from RETURNING. The
// serial and end columns keep their NULL or default values until later calls fill them.
std::int64_t SqlRunLog::begin_run(const RunStart& start) {
    std::lock_guard guard(mutex_);
    // The row names the writer the caller gives (a gang worker, say); the
    // log's own writer id is what tells later openers whether it is gone.
    const WriterIdentity& who = start.writer.station.empty() ? writer_ : start.writer;
    // An empty station in start.writer falls back to this log's own identity, but writer_id is
    // always writer_id_.
    return in_write_transaction(*session_, [&] {
        const Rows rows = session_->query(
            "INSERT INTO runs (writer_id, station, writer_host, writer_pid, port, programmer_name,"
            " programmer_address, image_file, image_description, image_crc, image_number, job, started_utc_ms,"
            " result) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id",
            {integer(writer_id_), text(who.station), text(who.host), integer(who.pid), text(start.programmer.port),
             text(start.programmer.name), text(start.programmer.address), text(start.image.file_name),
             text(start.image.description), integer(start.image.pseudo_crc), integer(start.image_number),
             text(start.job), integer(now_utc_ms()), text(result_text(Result::started))});
        // rows.at throws instead of reading past the end if no row came back.
        return rows.at(0).integer(0);
    });
}

// Called by allocate_serial inside its lock and transaction. RETURNING gives the counter after the
// increment, so the index taken is one less: next_index 2 of count 4 becomes 3, and index 2 is
// returned. The definition comes from the same row, so it matches the counter.
std::int64_t SqlRunLog::pool_index_to_allocate(const std::string& pool, PoolDefinition& definition) {
    // One statement takes the number and moves the counter on, so two
    // writers can never both read the same counter value.
    const Rows taken = session_->query(
        "UPDATE pools SET next_index = next_index + 1 WHERE name = $1 AND next_index < count RETURNING " +
            std::string(pool_columns),
        {text(pool)});
    if (!taken.empty()) {
        definition = pool_definition_from_row(taken[0]);
        return taken[0].integer(9) - 1;
    }
    // No updated row means either there is no such pool or next_index already equals count; this
    // query tells the two apart.
    const Rows known = session_->query("SELECT count FROM pools WHERE name = $1", {text(pool)});
    if (known.empty()) throw NotFound("no serial pool \"" + pool + "\" in the run log " + where());
    throw PoolExhausted("the serial pool \"" + pool + "\" is exhausted: all its " +
                        std::to_string(known[0].integer(0)) + " numbers are handed out");
}

// Three checks come before any number is taken: the run exists, it is still STARTED, and it has no
// serial yet. Then the counter moves, the value is encoded and the run's serial columns are
// written, all in one in_write_transaction call asked for Durability::power_loss.
AllocatedSerial SqlRunLog::allocate_serial(std::int64_t run_id, const std::string& pool) {
    std::lock_guard guard(mutex_);
    return in_write_transaction(*session_, [&] {
        const Rows run = session_->query("SELECT result, serial_text FROM runs WHERE id = $1", {integer(run_id)});
        if (run.empty()) throw NotFound("no run " + std::to_string(run_id) + " in the run log " + where());
        if (run[0].text(0) != result_text(Result::started))
            throw RunLogError("run " + std::to_string(run_id) + " has ended (" + run[0].text(0) +
                              "): it gets no serial number");
        // A non-NULL serial_text marks a run that already holds a number, so each run gets at most
        // one.
        if (!run[0].is_null(1))
            throw RunLogError("run " + std::to_string(run_id) + " already has the serial number " + run[0].text(1));
        PoolDefinition definition;
        const std::int64_t index = pool_index_to_allocate(pool, definition);
        // pool_value turns the index into the number to encode: index 2 of a pool starting at 100
        // with step 3 is 106.
        const AllocatedSerial serial = encode_serial(definition, pool_value(definition, index));
        // The unique index on (serial_pool, serial_value) makes this write fail if another run
        // already holds the value.
        session_->query(
            "UPDATE runs SET serial_pool = $2, serial_value = $3, serial_text = $4, serial_bytes = $5,"
            " serial_target_address = $6 WHERE id = $1",
            {integer(run_id), text(serial.pool), unsigned_integer(serial.value), text(serial.text),
             Value{serial.bytes}, integer(serial.target_address)});
        return serial;
    }, Durability::power_loss);
}

// Needs only a serial on the run, not a STARTED result, so an ended run can still be marked.
// Marking twice just sets 1 again.
void SqlRunLog::mark_serial_written(std::int64_t run_id) {
    std::lock_guard guard(mutex_);
    in_write_transaction(*session_, [&] {
        const Rows marked = session_->query(
            "UPDATE runs SET serial_written = 1 WHERE id = $1 AND serial_pool IS NOT NULL RETURNING id",
            {integer(run_id)});
        // When nothing was marked, a second query decides between a missing run and a run without
        // a serial.
        if (!marked.empty()) return;
        if (session_->query("SELECT id FROM runs WHERE id = $1", {integer(run_id)}).empty())
            throw NotFound("no run " + std::to_string(run_id) + " in the run log " + where());
        throw RunLogError("run " + std::to_string(run_id) + " has no serial number to mark written");
    });
}

void SqlRunLog::finish_run(std::int64_t run_id, const RunEnd& end) {
    // Checked before taking the lock, as this check needs no storage.
    if (end.result == Result::started) throw RunLogError("a run cannot end as STARTED");
    std::lock_guard guard(mutex_);
    in_write_transaction(*session_, [&] {
        // Only a STARTED row changes. A run already finished, or marked INTERRUPTED by a later
        // opener, keeps its first ending and the call returns quietly; only a missing id throws.
        const Rows finished = session_->query(
            "UPDATE runs SET ended_utc_ms = $2, result = $3, errors = $4, last_error_code = $5,"
            " last_error_address = $6, metrics = $7 WHERE id = $1 AND result = 'STARTED' RETURNING id",
            {integer(run_id), integer(now_utc_ms()), text(result_text(end.result)), text(errors_to_json(end.errors)),
             integer(end.last_error_code), integer(end.last_error_address), text(end.metrics_json)});
        if (finished.empty() && session_->query("SELECT id FROM runs WHERE id = $1", {integer(run_id)}).empty())
            throw NotFound("no run " + std::to_string(run_id) + " in the run log " + where());
    });
}

// Builds the query from the filter's set fields, one numbered parameter per field.
std::vector<RunRecord> SqlRunLog::runs(const RunFilter& filter) {
    // WHERE 1 = 1 lets every condition be appended with AND.
    std::string sql = "SELECT " + std::string(run_columns) + " FROM runs WHERE 1 = 1";
    Values parameters;
    const auto condition = [&](const std::string& clause, Value value) {
        parameters.push_back(std::move(value));
        std::string numbered = clause;
        // Every '?' in a clause becomes the same $n, the number of the value just pushed, so the
        // port clause binds one value three times. With since and port set the text is
        // "started_utc_ms >= $1 AND (port = $2 OR programmer_name = $2 OR programmer_address =
        // $2)".
        for (std::size_t at = numbered.find('?'); at != std::string::npos; at = numbered.find('?', at))
            numbered.replace(at, 1, "$" + std::to_string(parameters.size()));
        sql += " AND " + numbered;
    };
    if (filter.since) condition("started_utc_ms >= ?", integer(*filter.since));
    if (filter.until) condition("started_utc_ms < ?", integer(*filter.until));
    if (filter.port) condition("(port = ? OR programmer_name = ? OR programmer_address = ?)", text(*filter.port));
    if (filter.result) condition("result = ?", text(result_text(*filter.result)));
    if (filter.serial) condition("serial_text = ?", text(*filter.serial));
    if (filter.image) condition("(image_description = ? OR image_file = ?)", text(*filter.image));
    if (filter.station) condition("station = ?", text(*filter.station));
    sql += filter.newest_first ? " ORDER BY id DESC" : " ORDER BY id";
    // OFFSET is only sent with a LIMIT, so a limit of 0 with an offset uses the largest signed
    // 64-bit value: limit 0 and offset 20 give LIMIT 9223372036854775807 OFFSET 20. Both values
    // are clamped to it so they fit a signed parameter.
    if (filter.limit > 0 || filter.offset > 0) {
        constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
        parameters.push_back(integer(static_cast<std::int64_t>(filter.limit > 0 && filter.limit < most ? filter.limit : most)));
        parameters.push_back(integer(static_cast<std::int64_t>(std::min(filter.offset, most))));
        // The limit and offset are the last two values pushed.
        sql += " LIMIT $" + std::to_string(parameters.size() - 1) + " OFFSET $" + std::to_string(parameters.size());
    }
    // Only the query runs under the lock; building its text touches no shared state.
    std::lock_guard guard(mutex_);
    std::vector<RunRecord> runs;
    for (const Row& row : session_->query(sql, parameters)) runs.push_back(run_from_row(row));
    return runs;
}

std::optional<RunRecord> SqlRunLog::run(std::int64_t run_id) {
    std::lock_guard guard(mutex_);
    const Rows rows =
        session_->query("SELECT " + std::string(run_columns) + " FROM runs WHERE id = $1", {integer(run_id)});
    if (rows.empty()) return std::nullopt;
    return run_from_row(rows[0]);
}

// Validated before locking, so a bad definition never reaches storage. The stored count is
// pool_count, which check_pool_definition has made exact, and next_index starts at 0.
void SqlRunLog::create_pool(const PoolDefinition& pool) {
    check_pool_definition(pool);
    std::lock_guard guard(mutex_);
    in_write_transaction(*session_, [&] {
        const Rows created = session_->query(
            "INSERT INTO pools (name, value_first, value_last, step, count, encoding, prefix, width, mac_base,"
            " target_address, next_index, created_utc_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 0, $11)"
            " ON CONFLICT (name) DO NOTHING RETURNING name",
            {text(pool.name), unsigned_integer(pool.first), unsigned_integer(pool.last), unsigned_integer(pool.step),
             unsigned_integer(pool_count(pool)), text(encoding_text(pool.encoding)), text(pool.prefix),
             integer(pool.width), unsigned_integer(pool.mac_base), integer(pool.target_address),
             integer(now_utc_ms())});
        // ON CONFLICT DO NOTHING with RETURNING yields no row for a name already taken, and the
        // existing pool is left unchanged.
        if (created.empty())
            throw RunLogError("a serial pool named \"" + pool.name + "\" already exists in the run log " + where());
    }, Durability::power_loss);
}

std::optional<PoolState> SqlRunLog::pool(const std::string& name) {
    std::lock_guard guard(mutex_);
    const Rows rows =
        session_->query("SELECT " + std::string(pool_columns) + " FROM pools WHERE name = $1", {text(name)});
    if (rows.empty()) return std::nullopt;
    return pool_state_from_row(rows[0]);
}

std::vector<PoolState> SqlRunLog::pools() {
    std::lock_guard guard(mutex_);
    std::vector<PoolState> pools;
    // Ordered by name, so listings come back in a stable order.
    for (const Row& row : session_->query("SELECT " + std::string(pool_columns) + " FROM pools ORDER BY name"))
        pools.push_back(pool_state_from_row(row));
    return pools;
}

// Registers this process in writers. A non-zero id inserts the row under that id, leaves an
// existing row with that id untouched, and returns id either way. An id of 0 lets the storage
// choose and returns its choice.
std::int64_t SqlRunLog::insert_writer(const ProcessFacts& facts, std::int64_t id) {
    Values values{text(writer_.station), text(writer_.host), integer(facts.pid), text(facts.boot_id),
                  text(facts.pid_namespace), integer(facts.start), integer(now_utc_ms())};
    const std::string columns = "station, host, pid, boot_id, pid_namespace, process_start, opened_utc_ms";
    if (id != 0) {
        values.push_back(integer(id));
        session_->query("INSERT INTO writers (" + columns + ", id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
                        " ON CONFLICT (id) DO NOTHING", values);
        return id;
    }
    const Rows rows = session_->query(
        "INSERT INTO writers (" + columns + ") VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id", values);
    return rows.at(0).integer(0);
}

// Ends a gone writer's open runs as INTERRUPTED, naming this process in interrupted_by, and then
// deletes that writer's row.
void SqlRunLog::retire_writer(std::int64_t gone_writer_id) {
    session_->query("UPDATE runs SET result = 'INTERRUPTED', interrupted_by = $2 WHERE writer_id = $1 AND result = 'STARTED'",
                    {integer(gone_writer_id), text(interrupted_by())});
    session_->query("DELETE FROM writers WHERE id = $1", {integer(gone_writer_id)});
}

// Catches STARTED runs whose writer row no longer exists. remove_writer, for one, deletes its row
// without touching its runs.
void SqlRunLog::mark_orphaned_runs() {
    session_->query(
        "UPDATE runs SET result = 'INTERRUPTED', interrupted_by = $1"
        " WHERE result = 'STARTED' AND writer_id NOT IN (SELECT id FROM writers)",
        {text(interrupted_by())});
}

// noexcept, so any failure, the lock's included, is swallowed. A writer_id_ of 0 means there is no
// row to remove. Runs are left as they are, so one still STARTED becomes an orphan for
// mark_orphaned_runs.
void SqlRunLog::remove_writer() noexcept {
    try {
        std::lock_guard guard(mutex_);
        if (writer_id_ != 0) session_->query("DELETE FROM writers WHERE id = $1", {integer(writer_id_)});
    } catch (...) {
        // The next opener finds the row and judges the writer gone by its own rules.
    }
}

}  // namespace kestrel::runlog
