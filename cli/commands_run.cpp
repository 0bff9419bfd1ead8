// SPDX-License-Identifier: MIT
// run and errors: programming a target from a stored image, and what the
// programmer says went wrong.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "gang.h"
#include "output.h"
#include "progress_bar.h"
#include "run_report.h"
#include "run_request.h"
#include "session.h"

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

int report_finished_run(const Connection& connection, const RunRequest& request, double seconds) {
    const ErrorReport report = read_error_report(connection.handle());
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
    std::string text = (passed ? "PASS " : "FAIL ") + run_name(request, connection.port()) + " (" +
                       seconds_text(seconds) + ")";
    if (!passed) {
        result["error"] = {{"code", report.errors.front()["code"]}, {"text", report.summary}, {"exit", k_exit_device}};
        text += ": " + printable(report.summary) + "; " + last_error_text(report);
    }
    emit_result(result, text);
    return passed ? k_exit_ok : k_exit_device;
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

// `run PORT N`, `run --port PORT N`; several ports are a gang.
int run_command(RunArguments& arguments) {
    if (arguments.image.empty() && !arguments.ports.empty()) std::swap(arguments.image, arguments.port);
    if (!arguments.port.empty()) arguments.ports.insert(arguments.ports.begin(), arguments.port);
    if (arguments.ports.empty() || arguments.image.empty())
        throw CliError(k_exit_usage, "run needs a PORT and an image number N (see run --help)");
    if (!(arguments.request.timeout_s > 0)) throw CliError(k_exit_usage, "--timeout must be more than 0 seconds");
    arguments.request.image = image_number(arguments.image);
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
    StageEvents events(request.events);
    events.stage("connecting");
    Connection connection(port);
    require_image(connection, request.image);
    events.stage("starting");
    if (!startImageExecution(connection.handle(), request.image))
        throw device_failure(connection.handle(), "cannot start " + run_name(request, port));
    if (!request.wait) {
        emit_result({{"command", "run"}, {"port", port}, {"image", request.image}, {"started", true}},
                    "started " + run_name(request, port));
        return k_exit_ok;
    }
    events.stage("running");
    return report_finished_run(connection, request, wait_for_finish(connection, request, events));
}

void add_run_commands(CLI::App& app, Command& chosen) {
    add_run_command(app, chosen);
    add_errors_command(app, chosen);
}

}  // namespace kestrelctl
