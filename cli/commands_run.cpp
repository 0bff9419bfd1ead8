// SPDX-License-Identifier: MIT
// run and errors: programming a target from a stored image, and what the
// programmer says went wrong.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "gang.h"
#include "output.h"
#include "progress_bar.h"
#include "run_recorder.h"
#include "run_report.h"
#include "run_request.h"
#include "screen_file.h"
#include "session.h"
#include "stop_signal.h"

namespace kestrelctl {

namespace {

using Clock = std::chrono::steady_clock;

// Each status poll is a round trip to the programmer. A run that ends at
// once is seen at once; a long one is polled less often, down to the
// longest pause, which bounds how late its end is noticed. The process
// sleeps in between, so a long wait costs next to nothing.
constexpr auto k_first_poll_pause = std::chrono::milliseconds(10);
constexpr auto k_longest_poll_pause = std::chrono::milliseconds(200);
// A parent reading --events wants to see the run alive, not every poll.
constexpr auto k_event_interval = std::chrono::milliseconds(200);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stage lines of --events; nothing otherwise.
class StageEvents {
public:
    explicit StageEvents(bool enabled) : enabled_(enabled) {}
    void stage(const char* name) {
        if (!enabled_) return;
        last_ = Clock::now();
        emit_json_line({{"event", "stage"}, {"stage", name}, {"elapsed_s", seconds_since(start_)}});
    }
    // The row a run got, as soon as it is on record, so a parent can name the run before it ends.
    void run_recorded(std::int64_t run_id) {
        if (enabled_) emit_json_line({{"event", "run"}, {"run_id", run_id}});
    }
    void screen(const std::string& file) {
        if (enabled_) emit_json_line({{"event", "screen"}, {"file", file}});
    }
    void running() {
        if (enabled_ && Clock::now() - last_ >= k_event_interval) stage("running");
    }

private:
    bool enabled_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = start_;
};

std::string run_name(const RunRequest& request, const std::string& port) {
    return "image " + std::to_string(request.image) + " on " + port;
}

// The library reports a programmer that stopped answering as lost contact
// on the connection (and as the global code, which reading costs no
// exchange), while the status poll itself only says "not finished".
bool contact_lost() { return getErrorCode(0, 1) == KESTREL_ERR_CONTACT_LOST; }

// Polls until the run has finished; throws k_exit_timeout when it has not
// within the request's time-out, k_exit_device when the programmer went
// silent. Returns the seconds it took.
double wait_for_finish(const Connection& connection, const RunRequest& request, StageEvents& events) {
    const Clock::time_point started = Clock::now();
    ProgressBar bar("running " + run_name(request, connection.port()));
    auto pause = std::chrono::duration_cast<Clock::duration>(k_first_poll_pause);
    Clock::time_point next_poll = started;
    while (checkKestrelExecutionStatus(connection.handle()) != KESTREL_EXECUTION_FINISHED) {
        const double elapsed = seconds_since(started);
        if (contact_lost()) {
            bar.finish();
            throw CliError(k_exit_device,
                           "lost contact with " + connection.port() + " after " + seconds_text(elapsed),
                           KESTREL_ERR_CONTACT_LOST);
        }
        if (elapsed >= request.timeout_s) {
            bar.finish();
            throw CliError(k_exit_timeout, run_name(request, connection.port()) + " did not finish within " +
                                               seconds_text(request.timeout_s));
        }
        // The library cannot tell how far a run has come, so the bar shows the time-out being used up.
        bar.update(elapsed / request.timeout_s, seconds_text(elapsed) + " of " + seconds_text(request.timeout_s));
        events.running();
        // Polls keep to a schedule, so a slow round trip does not stretch the interval.
        next_poll = std::max(next_poll + pause, Clock::now());
        pause = std::min<Clock::duration>(pause * 2, k_longest_poll_pause);
        std::this_thread::sleep_until(next_poll);
    }
    return seconds_since(started);
}

// What the row says of a run that finished: PASS, or FAIL with the programmer's errors.
runlog::RunEnd finished_end(const ErrorReport& report, std::string metrics) {
    runlog::RunEnd end;
    end.result = report.errors.empty() ? runlog::Result::pass : runlog::Result::fail;
    for (const Json& error : report.errors)
        end.errors.push_back({error["code"].get<std::int32_t>(), error["text"].get<std::string>()});
    end.last_error_code = report.last_error_code;
    end.last_error_address = report.last_error_address;
    end.metrics_json = std::move(metrics);
    return end;
}

// The row of a run that ended with `error` before it finished; a row that
// cannot be completed adds that to the error, which stays the run's own.
void record_failure(RunRecorder& recorder, std::int64_t run_id, const CliError& error) {
    runlog::RunEnd end;
    end.result = result_of_failure(error);
    end.errors.push_back({error.library_code().value_or(0), error.what()});
    try {
        recorder.finish(run_id, end);
    } catch (const CliError& unrecorded) {
        throw CliError(error.exit_code(), std::string(error.what()) + "; " + unrecorded.what(), error.library_code());
    }
}

// " [run 42, serial SN0001]" after a logged run's result line.
std::string logged_text(const Json& logged) {
    if (logged.empty()) return {};
    std::string text = " [run " + std::to_string(logged["run_id"].get<std::int64_t>());
    if (logged.contains("serial")) text += ", serial " + printable(logged["serial"].get<std::string>());
    return text + "]";
}

int report_finished_run(const Connection& connection, const RunRequest& request, double seconds,
                        const ErrorReport& report, const Json& logged) {
    const bool passed = report.errors.empty();
    Json result = {{"ok", passed},
                   {"command", "run"},
                   {"port", connection.port()},
                   {"image", request.image},
                   {"finished", true},
                   {"passed", passed},
                   {"result", passed ? "PASS" : "FAIL"},
                   {"elapsed_s", seconds}};
    add_error_report(result, report);
    result.update(logged);
    std::string text = (passed ? "PASS " : "FAIL ") + run_name(request, connection.port()) + " (" +
                       seconds_text(seconds) + ")" + logged_text(logged);
    if (!passed) {
        result["error"] = {{"code", report.errors.front()["code"]}, {"text", report.summary}, {"exit", k_exit_device}};
        text += ": " + printable(report.summary) + "; " + last_error_text(report);
    }
    emit_result(result, text);
    return passed ? k_exit_ok : k_exit_device;
}

// One run: its row first (when logged), the serial number written and read
// back, then the start, the wait and the row completed.
int run_once(const Connection& connection, const RunRequest& request, StageEvents& events, RunRecorder* recorder) {
    Json logged = Json::object();
    const std::int64_t run_id = recorder ? recorder->begin() : 0;
    bool recorded = false;
    try {
        if (recorder) {
            logged["run_id"] = run_id;
            events.run_recorded(run_id);
            if (recorder->has_serial_pool()) {
                events.stage("serial");
                logged["serial"] = recorder->write_serial(connection, run_id).text;
            }
        }
        events.stage("starting");
        if (!startImageExecution(connection.handle(), request.image))
            throw device_failure(connection.handle(), "cannot start " + run_name(request, connection.port()));
        if (!request.wait) {
            emit_result({{"command", "run"}, {"port", connection.port()}, {"image", request.image}, {"started", true}},
                        "started " + run_name(request, connection.port()));
            return k_exit_ok;
        }
        events.stage("running");
        const double seconds = wait_for_finish(connection, request, events);
        const ErrorReport report = read_error_report(connection.handle());
        if (recorder) {
            recorded = true;
            recorder->finish(run_id, finished_end(report, recorder->read_metrics(connection)));
        }
        return report_finished_run(connection, request, seconds, report, logged);
    } catch (const CliError& error) {
        if (recorder && !recorded) record_failure(*recorder, run_id, error);
        throw;
    }
}

// After a run: the programmer's screen for a parent that shows it, at most
// once a second (reading it costs a transfer of the whole screen) and always
// after the loop's last run. A screen that cannot be had leaves the last one
// in place; the run's result stands.
constexpr auto k_screen_interval = std::chrono::seconds(1);

void leave_screen(const RunRequest& request, StageEvents& events, bool last_run) {
    static Clock::time_point written{};
    if (request.screen_file.empty() || (!last_run && Clock::now() - written < k_screen_interval)) return;
    try {
        if (const auto bitmap = read_screen_bitmap()) {
            write_file_atomically(request.screen_file, *bitmap);
            written = Clock::now();
            events.screen(request.screen_file);
        }
    } catch (const CliError& error) {
        emit_verbose(error.what());
    }
}

// One run after another until the count is reached or a stop is asked for.
// Without --keep-going the first run that does not pass ends the loop; with
// it that run's failure is reported and the loop goes on, except when the
// log cannot be written (no run may go unrecorded).
int run_loop(const Connection& connection, const RunRequest& request, StageEvents& events, RunRecorder* recorder) {
    int exit_code = k_exit_ok;
    for (std::uint32_t run = 1; (request.count == 0 || run <= request.count) && !stop_requested(); ++run) {
        int this_run = k_exit_ok;
        try {
            this_run = run_once(connection, request, events, recorder);
        } catch (const CliError& error) {
            if (!request.keep_going || error.exit_code() == k_exit_log) throw;
            this_run = emit_error(error);
        }
        if (this_run != k_exit_ok && exit_code == k_exit_ok) exit_code = this_run;
        const bool last_run = (this_run != k_exit_ok && !request.keep_going) || run == request.count || stop_requested();
        leave_screen(request, events, last_run);
        if (this_run != k_exit_ok && !request.keep_going) break;
    }
    return exit_code;
}

struct RunArguments {
    std::string port;
    std::string image;
    std::vector<std::string> ports;
    RunRequest request;
};

std::int32_t image_number(const std::string& text) {
    std::size_t used = 0;
    try {
        const int number = std::stoi(text, &used);
        if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
    throw CliError(k_exit_usage, "image number " + text + " is not a number");
}

// A logged run always waits: its row needs the result, and a run nobody
// watches would only ever be marked INTERRUPTED. So do repeated runs.
void check_log_options(RunRequest& request) {
    LogRequest& log = request.log;
    log.location = log_location_from_environment(log.location);
    if (!log.enabled() && (!log.serial_pool.empty() || !log.job.empty() || !log.image_file.empty() || log.metrics))
        throw CliError(k_exit_usage, "--serial, --job, --image-file and --metrics need a run log (--log or KESTREL_LOG)");
    if (!log.image_file.empty()) require_file(log.image_file);
    if (log.enabled() || request.count != 1 || request.keep_going || !request.screen_file.empty()) request.wait = true;
}

// `run PORT N`, `run --port PORT N`; several ports are a gang.
int run_command(RunArguments& arguments) {
    if (arguments.image.empty() && !arguments.ports.empty()) std::swap(arguments.image, arguments.port);
    if (!arguments.port.empty()) arguments.ports.insert(arguments.ports.begin(), arguments.port);
    if (arguments.ports.empty() || arguments.image.empty())
        throw CliError(k_exit_usage, "run needs a PORT and an image number N (see run --help)");
    if (!(arguments.request.timeout_s > 0)) throw CliError(k_exit_usage, "--timeout must be more than 0 seconds");
    arguments.request.image = image_number(arguments.image);
    check_log_options(arguments.request);
    // A parent reading events parses every line, the result included.
    if (arguments.request.events) output_options().json = true;
    if (arguments.ports.size() > 1) return run_gang(arguments.request, arguments.ports);
    return run_on_port(arguments.request, arguments.ports.front());
}

int show_errors(const std::string& port) {
    Connection connection(port);
    const ErrorReport report = read_error_report(connection.handle());
    Json result = {{"command", "errors"}, {"port", port}, {"count", report.errors.size()}};
    add_error_report(result, report);
    std::string text;
    for (const Json& error : report.errors)
        text += std::to_string(error["code"].get<std::int32_t>()) + " " + error["code_hex"].get<std::string>() + "  " +
                printable(error["text"].get<std::string>()) + "\n";
    if (report.errors.empty()) text += "no errors on " + port + "\n";
    emit_result(result, text + last_error_text(report));
    return k_exit_ok;
}

void add_log_options(CLI::App& sub, LogRequest& log) {
    sub.add_option("--log", log.location,
                   "record each run in this run log (an SQLite file or a postgresql:// URL; default: KESTREL_LOG; "
                   "without either, runs are not recorded); implies --wait")
        ->type_name("LOG");
    sub.add_option("--job", log.job, "job, order or operator text recorded with each run")->type_name("TEXT");
    sub.add_option("--station", log.station, "station name recorded with each run (default: the host name)")
        ->type_name("NAME");
    sub.add_option("--serial", log.serial_pool,
                   "write the next number of this serial pool to the target and read it back before each run")
        ->type_name("POOL");
    sub.add_option("--image-file", log.image_file,
                   "the file the image was stored from: its name and pseudo CRC are recorded")
        ->type_name("FILE");
    sub.add_flag("--metrics", log.metrics, "record the run's metrics document");
}

void add_run_command(CLI::App& app, Command& chosen) {
    auto arguments = std::make_shared<RunArguments>();
    CLI::App* sub = app.add_subcommand(
        "run", "Start a stored image (program a target from it). With --wait, wait until it has finished and print "
               "PASS, or FAIL with the error codes and their texts (exit 1). 'run --port PORT N' is the same as "
               "'run PORT N'.");
    sub->add_option("PORT", arguments->port, k_port_help);
    sub->add_option("N", arguments->image, "image number (see 'kestrelctl images')");
    // One programmer per --port, so that `--port A 1` leaves 1 to N.
    sub->add_option("--port", arguments->ports, "programmer, instead of the positional PORT (repeatable)")
        ->allow_extra_args(false);
    sub->add_flag("--wait", arguments->request.wait, "wait until the run has finished and print its result");
    sub->add_option("--timeout", arguments->request.timeout_s, "seconds --wait waits before giving up (exit 4)")
        ->capture_default_str();
    sub->add_option("--count", arguments->request.count,
                    "runs one after another on the same connection (each its own row and serial number); stops at "
                    "the first that does not pass; 0: until stopped (SIGTERM or SIGINT ends the loop after the run "
                    "under way); implies --wait")
        ->capture_default_str();
    sub->add_flag("--keep-going", arguments->request.keep_going,
                  "with --count: report a run that does not pass and go on with the next");
    sub->add_option("--screen", arguments->request.screen_file,
                    "after each run, write the programmer's screen (a bitmap) to FILE, replacing it whole")
        ->type_name("FILE");
    add_log_options(*sub, arguments->request.log);
    sub->add_flag("--events", arguments->request.events, "stage events and the result as JSON lines")
        ->group("");
    sub->callback([&chosen, arguments] { chosen = [arguments] { return run_command(*arguments); }; });
}

void add_errors_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand(
        "errors", "Show the programmer's error list with a text for each code, and its last error code and address.");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->callback([&chosen, port] { chosen = [port] { return show_errors(*port); }; });
}

}  // namespace

int run_on_port(const RunRequest& request, const std::string& port) {
    // A loop, or a parent reading the events, ends runs by signal: the run under way still completes its row.
    if (request.count != 1 || request.events) catch_stop_signals();
    StageEvents events(request.events);
    // The log is opened before connecting: a log that cannot be written starts no run.
    std::optional<RunRecorder> recorder;
    if (request.log.enabled()) recorder.emplace(request.log);
    events.stage("connecting");
    Connection connection(port);
    require_image(connection, request.image);
    if (recorder) recorder->identify(connection, request.image);
    return run_loop(connection, request, events, recorder ? &*recorder : nullptr);
}

void add_run_commands(CLI::App& app, Command& chosen) {
    add_run_command(app, chosen);
    add_errors_command(app, chosen);
}

}  // namespace kestrelctl
