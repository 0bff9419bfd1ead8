// SPDX-License-Identifier: MIT
// log and serial: what the run log holds, and the serial-number pools runs
// draw from.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>

#include "commands.h"
#include "hex_bytes.h"
#include "log_time.h"
#include "output.h"
#include "run_recorder.h"
#include "runlog/run_csv.h"
#include "runlog/run_json.h"

namespace kestrelctl {

namespace {

// Shared help for every --log option; the fallback order it lists is carried out by
// log_location_from_environment and runlog::default_log_location.
constexpr const char* k_log_help =
    "run log: an SQLite file or a postgresql:// URL (default: KESTREL_LOG, else "
    "$XDG_DATA_HOME/kestrel/runs.sqlite or ~/.local/share/kestrel/runs.sqlite)";

// read demands that a file log already exist, and create lets open_log make it.
enum class LogUse { read, create };

// Reading and pools fall back to the default location, so that `log` and
// `serial` work on a station that never named its log. Only making a pool
// makes a log file: a mistyped name to read would otherwise show an empty
// log that was just created, as if no run had ever been recorded.
std::unique_ptr<runlog::RunLog> open_named_log(const std::string& given, LogUse use = LogUse::read) {
    // An empty result from the environment lookup falls back to the default location.
    std::string location = log_location_from_environment(given);
    if (location.empty()) location = runlog::default_log_location();
    // PostgreSQL URLs skip the existence test, since they name no file; with LogUse::create the
    // test is skipped too, so the log may be made.
    if (use == LogUse::read && !runlog::is_postgres_url(location) && !std::filesystem::exists(location))
        throw CliError(k_exit_not_found, "no run log at " + location + " (runs or pools recorded with --log make one)");
    return open_log(location, {});
}

struct LogArguments {
    std::string location;
    std::string since, until, port, result, serial, image, station;
    std::size_t limit = 0;
    bool csv = false;
};

std::int64_t time_of(const std::string& option, const std::string& text) {
    // Spans such as 30m are counted back from the current time, read once here for each option
    // parsed.
    const auto time = parse_log_time(text, runlog::now_utc_ms());
    if (!time)
        throw CliError(k_exit_usage, option + " " + text +
                                         " is neither a UTC date or date-time (2026-12-14, 2026-12-14T10:30:00Z) "
                                         "nor a span back from now (30m, 1h, 2d)");
    return *time;
}

runlog::RunFilter filter_of(const LogArguments& arguments) {
    runlog::RunFilter filter;
    if (!arguments.since.empty()) filter.since = time_of("--since", arguments.since);
    if (!arguments.until.empty()) filter.until = time_of("--until", arguments.until);
    if (!arguments.result.empty()) {
        filter.result = runlog::result_from_text(arguments.result);
        if (!filter.result)
            throw CliError(k_exit_usage, "--result " + arguments.result +
                                             " is none of STARTED, PASS, FAIL, ERROR, TIMEOUT, LOST, INTERRUPTED");
    }
    // An empty option becomes std::nullopt, which leaves that field unfiltered rather than
    // matching runs with an empty value.
    const auto given = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
    filter.port = given(arguments.port);
    filter.serial = given(arguments.serial);
    filter.image = given(arguments.image);
    filter.station = given(arguments.station);
    // The newest N, still shown in the order they started.
    filter.limit = arguments.limit;
    // Example: --limit 3 over runs 1 to 10 queries newest first, giving 10, 9, 8; log_command then
    // reverses them to 8, 9, 10.
    filter.newest_first = arguments.limit > 0;
    return filter;
}

// Gives the ERROR column: an interruption wins over recorded errors, and only the first error is
// shown.
std::string first_error(const runlog::RunRecord& run) {
    if (!run.interrupted_by.empty()) return "interrupted, marked by " + run.interrupted_by;
    if (run.errors.empty()) return "";
    // Code 0 marks a failure of the tool's own, which has only its text.
    const runlog::ErrorEntry& error = run.errors.front();
    return error.code == 0 ? error.text : std::to_string(error.code) + " " + error.text;
}

std::string table(const std::vector<runlog::RunRecord>& runs) {
    std::ostringstream text;
    // Each line is formatted into a 512-byte buffer, so snprintf cuts off longer rows rather than
    // overrunning it.
    char line[512];
    std::snprintf(line, sizeof line, "%-6s %-19s %-12s %-16s %-20s %-14s %-11s %s\n", "ID", "STARTED (UTC)", "STATION",
                  "PORT", "IMAGE", "SERIAL", "RESULT", "ERROR");
    text << line;
    for (const runlog::RunRecord& run : runs) {
        const std::string serial = run.serial ? run.serial->text : "-";
        std::snprintf(line, sizeof line, "%-6lld %-19s %-12s %-16s %-20s %-14s %-11s %s\n",
                      static_cast<long long>(run.id), utc_text(run.started_utc_ms).c_str(), run.station.c_str(),
                      run.programmer.port.c_str(), run.image.description.c_str(), serial.c_str(),
                      runlog::result_text(run.result).c_str(), first_error(run).c_str());
        // The header row is written as is; only data rows, which hold stored text, pass through
        // printable.
        text << printable(line, true);
    }
    if (runs.empty()) text << "no runs recorded that match\n";
    return text.str();
}

int log_command(const LogArguments& arguments) {
    // The conflict is checked before the filter is parsed or the log opened, so it is reported
    // first.
    if (arguments.csv && output_options().json) throw CliError(k_exit_usage, "--csv and --json exclude each other");
    const runlog::RunFilter filter = filter_of(arguments);
    std::vector<runlog::RunRecord> runs;
    try {
        // The temporary log returned by open_named_log lasts until runs() returns, and the records
        // are kept in runs.
        runs = open_named_log(arguments.location)->runs(filter);
    } catch (const CliError&) {
        // CliError is rethrown untouched, so the not-found exit code from open_named_log survives;
        // any other exception becomes a k_exit_log failure.
        throw;
    } catch (const std::exception& error) {
        throw CliError(k_exit_log, std::string("cannot read the run log: ") + error.what());
    }
    // This restores oldest-first order after a limited, newest-first query.
    if (filter.newest_first) std::reverse(runs.begin(), runs.end());
    if (arguments.csv) {
        runlog::write_csv(std::cout, runs);
    } else if (output_options().json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const runlog::RunRecord& run : runs) array.push_back(runlog::to_json(run));
        // The replace handler substitutes invalid UTF-8 in stored text instead of letting dump
        // throw.
        std::cout << array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    } else {
        std::cout << table(runs);
    }
    // The output is flushed so everything is written before the exit code is returned.
    std::cout << std::flush;
    return k_exit_ok;
}

void add_log_command(CLI::App& app, Command& chosen) {
    auto arguments = std::make_shared<LogArguments>();
    CLI::App* sub = app.add_subcommand(
        "log", "Show the recorded runs, oldest first: a table, a JSON array (--json) or CSV (--csv). Times T are "
               "UTC dates or date-times (2026-12-14, 2026-12-14T10:30:00Z) or spans back from now (90s, 30m, 1h, "
               "2d, 1w).");
    sub->add_option("--log", arguments->location, k_log_help)->type_name("LOG");
    sub->add_option("--since", arguments->since, "runs started at or after T")->type_name("T");
    sub->add_option("--until", arguments->until, "runs started before T")->type_name("T");
    sub->add_option("--port", arguments->port, "runs on this programmer: port, name or address")->type_name("P");
    sub->add_option("--result", arguments->result,
                    "runs with this result: STARTED, PASS, FAIL, ERROR, TIMEOUT, LOST or INTERRUPTED")
        ->type_name("R");
    sub->add_option("--serial", arguments->serial, "the run that got this serial number")->type_name("S");
    sub->add_option("--image", arguments->image, "runs of this image: description or file name")->type_name("D");
    sub->add_option("--station", arguments->station, "runs of this station")->type_name("S");
    sub->add_option("--limit", arguments->limit, "only the newest N runs")->type_name("N");
    sub->add_flag("--csv", arguments->csv, "comma-separated values with a header row");
    sub->callback([&chosen, arguments] { chosen = [arguments] { return log_command(*arguments); }; });
}

// step starts as the text "1", so serial_command can tell a changed step from the default; an
// explicit --step 1 counts as not given.
struct PoolArguments {
    std::string location;
    std::string action;
    std::string name;
    std::string first, last, step = "1", format, prefix, mac_base, address;
    std::uint32_t width = 0;
};

// Ends with the usage exit code, naming the option, for text that parse_number does not accept
// under the given maximum.
std::uint64_t number_of(const std::string& option, const std::string& text, std::uint64_t maximum) {
    const auto number = parse_number(text, maximum);
    if (!number) throw CliError(k_exit_usage, option + " " + text + " is not a number from 0 to " + std::to_string(maximum));
    return *number;
}

// Separators are stripped, then exactly 6 bytes and 17 characters are required:
// "02:00:00:00:00:01" gives 0x020000000001, while the bare "020000000001" is refused for its
// length.
std::uint64_t mac_of(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ':' && c != '-') digits.push_back(c);
    const auto bytes = parse_hex_bytes(digits);
    if (!bytes || bytes->size() != 6 || text.size() != 17)
        throw CliError(k_exit_usage, "--mac-base " + text + " is not a MAC address such as 02:00:00:00:00:00");
    std::uint64_t value = 0;
    // The bytes are shifted in first to last, so the first byte of the address ends up as the most
    // significant.
    for (std::uint8_t byte : *bytes) value = value << 8 | byte;
    return value;
}

runlog::PoolDefinition definition_of(const PoolArguments& arguments) {
    runlog::PoolDefinition pool;
    pool.name = arguments.name;
    const auto encoding = runlog::encoding_from_text(arguments.format);
    // Even after CLI11's IsMember check, the text must map to a runlog encoding; the value is also
    // empty when --format is not given.
    if (!encoding) throw CliError(k_exit_usage, "--format " + arguments.format + " is not a serial format");
    pool.encoding = *encoding;
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    pool.first = number_of("--first", arguments.first, largest);
    pool.last = number_of("--last", arguments.last, largest);
    pool.step = number_of("--step", arguments.step, largest);
    // --address is parsed with the 32-bit maximum, so the narrowing cast keeps the whole value.
    pool.target_address = static_cast<std::uint32_t>(
        number_of("--address", arguments.address, std::numeric_limits<std::uint32_t>::max()));
    // A one-number pool (first equal to last) is allowed; a step of 0 could never reach last.
    if (pool.step == 0 || pool.last < pool.first)
        throw CliError(k_exit_usage, "a pool needs --first <= --last and a --step of at least 1");
    const bool text = pool.encoding == runlog::SerialEncoding::decimal_text ||
                      pool.encoding == runlog::SerialEncoding::hex_text;
    // A prefix or a width is refused for the integer and MAC formats rather than being silently
    // ignored.
    if (!text && (!arguments.prefix.empty() || arguments.width > 0))
        throw CliError(k_exit_usage, "--prefix and --width are for the decimal and hex formats only");
    pool.prefix = arguments.prefix;
    pool.width = arguments.width;
    // The != between the two bools fails in both mismatched cases: mac48 without a base, or a base
    // with any other format.
    if ((pool.encoding == runlog::SerialEncoding::mac48) != !arguments.mac_base.empty())
        throw CliError(k_exit_usage, "--mac-base goes with --format mac48, and only with it");
    if (!arguments.mac_base.empty()) pool.mac_base = mac_of(arguments.mac_base);
    return pool;
}

std::string pool_line(const runlog::PoolState& state) {
    const runlog::PoolDefinition& pool = state.definition;
    // A pool without a next value is shown as exhausted; otherwise the next number is shown as it
    // would be encoded for the target.
    const std::string next = state.next_value ? runlog::encode_serial(pool, *state.next_value).text : "exhausted";
    return pool.name + "  " + runlog::encoding_text(pool.encoding) + "  " + std::to_string(pool.first) + ".." +
           std::to_string(pool.last) + " step " + std::to_string(pool.step) + "  at " +
           hex_text(pool.target_address, 8) + "  handed out " + std::to_string(state.allocated) + "  next " + next;
}

int create_pool(const PoolArguments& arguments) {
    // The whole definition is checked before the log is opened with LogUse::create, so a usage
    // mistake never makes a log file.
    const runlog::PoolDefinition pool = definition_of(arguments);
    auto log = open_named_log(arguments.location, LogUse::create);
    try {
        log->create_pool(pool);
    } catch (const std::exception& error) {
        throw CliError(k_exit_log, "cannot create serial pool " + pool.name + " in " + log->where() + ": " + error.what());
    }
    // The pool is read back after creating it, so the output shows the log's stored state,
    // handed-out count included.
    const auto state = log->pool(pool.name);
    emit_result({{"command", "serial"}, {"action", "create"}, {"pool", runlog::to_json(*state)}},
                "created " + pool_line(*state));
    return k_exit_ok;
}

int show_pool(const PoolArguments& arguments) {
    auto log = open_named_log(arguments.location);
    const auto state = log->pool(arguments.name);
    if (!state) throw CliError(k_exit_not_found, "no serial pool " + arguments.name + " in " + log->where());
    emit_result({{"command", "serial"}, {"action", "show"}, {"pool", runlog::to_json(*state)}}, pool_line(*state));
    return k_exit_ok;
}

int list_pools(const PoolArguments& arguments) {
    auto log = open_named_log(arguments.location);
    Json pools = Json::array();
    std::string text;
    for (const runlog::PoolState& state : log->pools()) {
        pools.push_back(runlog::to_json(state));
        text += pool_line(state) + "\n";
    }
    // An empty list is replaced by one line naming the log, so the text output is never blank; the
    // JSON still carries an empty array.
    if (pools.empty()) text = "no serial pools in " + log->where() + "\n";
    emit_result({{"command", "serial"}, {"action", "list"}, {"pools", pools}}, text);
    return k_exit_ok;
}

// create wants a name and its numbers; show a name; list nothing.
int serial_command(const PoolArguments& arguments) {
    // This is true when any pool-defining option was given; show and list refuse those options, so
    // a mistyped action is not silently ignored.
    const bool defines = !arguments.first.empty() || !arguments.last.empty() || !arguments.format.empty() ||
                         !arguments.address.empty() || !arguments.prefix.empty() || !arguments.mac_base.empty() ||
                         arguments.width > 0 || arguments.step != "1";
    if (arguments.action == "list") {
        if (!arguments.name.empty() || defines) throw CliError(k_exit_usage, "serial list takes no POOL nor numbers");
        return list_pools(arguments);
    }
    // POOL is an optional positional to CLI11, so its need for show and create is enforced here.
    if (arguments.name.empty()) throw CliError(k_exit_usage, "serial " + arguments.action + " needs a POOL");
    if (arguments.action == "show") {
        if (defines) throw CliError(k_exit_usage, "the pool's numbers go with serial create only");
        return show_pool(arguments);
    }
    // Only the four options with no default are required; step, prefix, width and the MAC base are
    // checked later, in definition_of.
    if (arguments.first.empty() || arguments.last.empty() || arguments.format.empty() || arguments.address.empty())
        throw CliError(k_exit_usage, "serial create needs --first, --last, --format and --address");
    return create_pool(arguments);
}

void add_serial_command(CLI::App& app, Command& chosen) {
    auto arguments = std::make_shared<PoolArguments>();
    CLI::App* sub = app.add_subcommand(
        "serial", "Serial-number pools in the run log. 'serial create POOL --first A --last B --format F --address "
                  "ADDR' makes a pool of the numbers A, A+step, ... B, each written to the target at ADDR in its "
                  "format: decimal or hex text (with --prefix, zero-padded to --width digits), a 32/64-bit integer "
                  "little- or big-endian, or a MAC-48 address (--mac-base plus the number). 'serial show POOL' "
                  "shows how many were handed out and the next; 'serial list' lists the pools.");
    sub->add_option("ACTION", arguments->action, "create, show or list")
        ->required()
        ->check(CLI::IsMember({"create", "show", "list"}));
    // POOL is not marked required, because serial list takes none; serial_command checks its
    // presence for each action.
    sub->add_option("POOL", arguments->name, "the pool's name");
    sub->add_option("--log", arguments->location, k_log_help)->type_name("LOG");
    sub->add_option("--first", arguments->first, "create: first number (decimal or 0x hex)")->type_name("A");
    sub->add_option("--last", arguments->last, "create: last number")->type_name("B");
    sub->add_option("--step", arguments->step, "create: from one number to the next (1)")->type_name("S");
    sub->add_option("--format", arguments->format, "create: how a number reaches the board")
        ->check(CLI::IsMember({"decimal", "hex", "u32le", "u32be", "u64le", "u64be", "mac48"}));
    sub->add_option("--prefix", arguments->prefix, "create: text before the digits (decimal, hex)")->type_name("P");
    sub->add_option("--width", arguments->width, "create: at least this many digits, zero-padded (decimal, hex)")
        ->type_name("W");
    sub->add_option("--mac-base", arguments->mac_base, "create, mac48: the address of number 0, aa:bb:cc:dd:ee:ff")
        ->type_name("MAC");
    sub->add_option("--address", arguments->address, "create: target address the number is written to")
        ->type_name("ADDR");
    // As with the other commands, parsing only stores the closure; the checks across options
    // happen in serial_command when it runs.
    sub->callback([&chosen, arguments] { chosen = [arguments] { return serial_command(*arguments); }; });
}

}  // namespace

void add_log_commands(CLI::App& app, Command& chosen) {
    add_log_command(app, chosen);
    add_serial_command(app, chosen);
}

}  // namespace kestrelctl
