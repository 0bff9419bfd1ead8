// SPDX-License-Identifier: MIT
#pragma once

// The run log: one row per run a station starts, and the serial-number pools
// whose numbers those runs write to their boards. One interface, two
// storages (an SQLite file for one station, a PostgreSQL database shared by
// several), one schema. kestrelctl, the Python package (through
// runlog/kestrel_runlog.h) and the station use this and nothing below it.
//
// The rules every storage keeps:
// - begin_run() has committed the run's row (STARTED) before it returns, so
//   a caller tells the programmer to start only once the run is on record.
// - allocate_serial() hands out each number of a pool once, in one
//   transaction, whoever else allocates at the same time; a number is never
//   handed out again, whatever the run's result.
// - Rows left STARTED by a writer that is gone (killed, crashed, power lost)
//   are marked INTERRUPTED, with the opener's identity, when any writer next
//   opens the log.
// - A log that cannot be written throws RunLogError; nothing is half-written.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::runlog {

class RunLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run or a pool that is not in the log.
class NotFound : public RunLogError {
public:
    using RunLogError::RunLogError;
};

// A pool that has handed out its last number.
class PoolExhausted : public RunLogError {
public:
    using RunLogError::RunLogError;
};

// Stored and shown as "STARTED", "PASS", "FAIL", "ERROR", "TIMEOUT", "LOST", "INTERRUPTED".
enum class Result { started, pass, fail, error, timeout, lost, interrupted };
std::string result_text(Result result);
std::optional<Result> result_from_text(const std::string& text);  // case-insensitive

// Milliseconds since 1970-01-01 UTC.
using UtcMilliseconds = std::int64_t;
UtcMilliseconds now_utc_ms();

// Who writes: shown in the rows it marks INTERRUPTED, and how the next opener
// tells a writer that is gone from one still running.
struct WriterIdentity {
    std::string station;  // --station, else the host name
    std::string host;     // the host name
    std::int64_t pid = 0;
};
WriterIdentity this_process(const std::string& station = {});

struct ProgrammerIdentity {
    std::string port;     // as given to the tool: an address, a name, USB1, ...
    std::string name;     // the programmer's unique id or name
    std::string address;  // its IP address, or its USB serial text
};

struct ImageIdentity {
    std::string file_name;  // the image file stored, when the tool knows it
    std::string description;
    std::uint32_t pseudo_crc = 0;
};

struct ErrorEntry {
    std::int32_t code = 0;
    std::string text;
};

struct RunStart {
    WriterIdentity writer;
    ProgrammerIdentity programmer;
    ImageIdentity image;
    std::int32_t image_number = 0;
    std::string job;  // free text: job, order, operator
};

struct RunEnd {
    Result result = Result::error;
    std::vector<ErrorEntry> errors;
    std::int32_t last_error_code = 0;
    std::uint32_t last_error_address = 0;
    std::string metrics_json;  // the run's metrics document when read, else empty
};

// How a pool's number reaches a board.
enum class SerialEncoding {
    decimal_text,  // prefix + decimal digits, zero-padded to width
    hex_text,      // prefix + upper-case hex digits, zero-padded to width
    u32_le, u32_be, u64_le, u64_be,
    mac48,         // six bytes: the pool's base plus the number
};
std::string encoding_text(SerialEncoding encoding);  // "decimal", "hex", "u32le", "u32be", "u64le", "u64be", "mac48"
std::optional<SerialEncoding> encoding_from_text(const std::string& text);

struct PoolDefinition {
    std::string name;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t step = 1;
    SerialEncoding encoding = SerialEncoding::decimal_text;
    std::string prefix;          // text encodings only
    std::uint32_t width = 0;     // text encodings only: at least this many digits
    std::uint64_t mac_base = 0;  // mac48 only: the first address, as a 48-bit number
    std::uint32_t target_address = 0;  // where in the target's memory the number goes
};

struct PoolState {
    PoolDefinition definition;
    std::uint64_t allocated = 0;              // numbers handed out so far
    std::optional<std::uint64_t> next_value;  // none once exhausted
    UtcMilliseconds created_utc_ms = 0;
};

struct AllocatedSerial {
    std::string pool;
    std::uint64_t value = 0;          // first + k * step
    std::string text;                 // as shown and queried: the text, the decimal number or aa:bb:cc:dd:ee:ff
    std::vector<std::uint8_t> bytes;  // what is written to the board
    std::uint32_t target_address = 0;
};

// The text and bytes of `value` in a pool's encoding (pure; used by storages and tests).
AllocatedSerial encode_serial(const PoolDefinition& pool, std::uint64_t value);

struct RunRecord {
    std::int64_t id = 0;
    std::string station;
    ProgrammerIdentity programmer;
    ImageIdentity image;
    std::int32_t image_number = 0;
    std::string job;
    std::optional<AllocatedSerial> serial;
    bool serial_written = false;  // the number reached the board (written, whether or not it read back)
    UtcMilliseconds started_utc_ms = 0;
    std::optional<UtcMilliseconds> ended_utc_ms;
    Result result = Result::started;
    std::vector<ErrorEntry> errors;
    std::int32_t last_error_code = 0;
    std::uint32_t last_error_address = 0;
    std::string metrics_json;
    std::string interrupted_by;  // "station host pid" of the writer that marked it INTERRUPTED
};

struct RunFilter {
    std::optional<UtcMilliseconds> since, until;  // started at or after / before
    std::optional<std::string> port;               // port, name or address
    std::optional<Result> result;
    std::optional<std::string> serial;             // the serial's text
    std::optional<std::string> image;              // description or file name
    std::optional<std::string> station;
    std::size_t limit = 0;  // 0: all
    std::size_t offset = 0;
    bool newest_first = false;
};

class RunLog {
public:
    virtual ~RunLog() = default;

    // Writes the STARTED row and commits it; returns the run's id.
    virtual std::int64_t begin_run(const RunStart& start) = 0;
    // Allocates the pool's next number for run `run_id` and records it in
    // the run's row, in one transaction. Throws PoolExhausted, or
    // RunLogError for a pool that does not exist.
    virtual AllocatedSerial allocate_serial(std::int64_t run_id, const std::string& pool) = 0;
    // The run's number reached the board (called right after the write, before it is read back).
    virtual void mark_serial_written(std::int64_t run_id) = 0;
    // Completes the row; a run already completed is left as it is.
    virtual void finish_run(std::int64_t run_id, const RunEnd& end) = 0;

    virtual std::vector<RunRecord> runs(const RunFilter& filter) = 0;
    virtual std::optional<RunRecord> run(std::int64_t run_id) = 0;

    virtual void create_pool(const PoolDefinition& pool) = 0;  // RunLogError if the name is taken
    virtual std::optional<PoolState> pool(const std::string& name) = 0;
    virtual std::vector<PoolState> pools() = 0;

    // What the log is, for messages: the file's path or the URL without its password.
    virtual std::string where() const = 0;
};

// Opens (creating and migrating as needed) the log at `location`: a
// "postgresql://..." or "postgres://..." URL, else an SQLite file path. Marks
// the rows of writers that are gone INTERRUPTED before returning.
std::unique_ptr<RunLog> open_run_log(const std::string& location, const WriterIdentity& writer);

// The location names a PostgreSQL database rather than an SQLite file.
bool is_postgres_url(const std::string& location);

// --log's default when neither --log nor KESTREL_LOG is given:
// $XDG_DATA_HOME/kestrel/runs.sqlite, else ~/.local/share/kestrel/runs.sqlite.
std::string default_log_location();

}  // namespace kestrel::runlog
