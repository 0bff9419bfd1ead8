// SPDX-License-Identifier: MIT
#include "gang.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "output.h"
#include "platform/process_info.h"
#include "worker_processes.h"

namespace kestrelctl {

namespace {

using Clock = std::chrono::steady_clock;
namespace workers = kestrel::workers;

// How long a worker may take beyond its run's time-out: connecting (a
// firmware update included) and reading the errors. A worker still there
// after that is stuck, and is stopped rather than waited for.
constexpr auto k_worker_slack = std::chrono::seconds(120);
// The live lines are redrawn at most this often.
constexpr auto k_redraw_interval = std::chrono::milliseconds(100);

// What one worker has said so far.
struct GangRow {
    std::string port;
    std::string stage = "waiting";
    Json result;              // its last JSON object that was not a stage event
    std::string note;         // its last line that was not JSON (what it wrote on standard error)
    std::size_t parsed = 0;   // how much of the worker's text has been read as lines
    int exit_code = -1;
    bool ended = false;       // its output closed and its exit status was read
    double wall_s = -1;       // from the gang's start to the worker's end; -1 while it runs
};

std::string own_executable() {
    std::string path = kestrel::platform::executable_path();
    if (path.empty()) throw CliError(k_exit_device, "cannot find kestrelctl's own executable to start its workers");
    return path;
}

// Each worker records its own rows, so the log's options go to every one.
void add_log_arguments(std::vector<std::string>& arguments, const LogRequest& log) {
    if (!log.enabled()) return;
    arguments.insert(arguments.end(), {"--log", log.location});
    const std::pair<const char*, const std::string*> texts[] = {
        {"--job", &log.job}, {"--station", &log.station}, {"--serial", &log.serial_pool},
        {"--image-file", &log.image_file}};
    for (const auto& [option, value] : texts)
        if (!value->empty()) arguments.insert(arguments.end(), {option, *value});
    if (log.metrics) arguments.push_back("--metrics");
}

std::vector<std::string> worker_arguments(const std::string& self, const RunRequest& request, const std::string& port) {
    std::vector<std::string> arguments{self, "run", port, std::to_string(request.image), "--events"};
    if (request.wait) {
        arguments.push_back("--wait");
        arguments.push_back("--timeout");
        arguments.push_back(std::to_string(request.timeout_s));
    }
    if (request.count != 1) arguments.insert(arguments.end(), {"--count", std::to_string(request.count)});
    if (request.keep_going) arguments.push_back("--keep-going");
    add_log_arguments(arguments, request.log);
    return arguments;
}

// Reads the complete lines a worker has added: stage events move its row on,
// any other object that is no event is its result. Lines that are not JSON (a crash message)
// are kept as the result's text.
void read_lines(GangRow& row, const std::string& text) {
    for (std::size_t end; (end = text.find('\n', row.parsed)) != std::string::npos; row.parsed = end + 1) {
        const std::string_view line(text.data() + row.parsed, end - row.parsed);
        const Json object = Json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object()) {
            if (!line.empty()) row.note = line;
        } else if (object.contains("event")) {
            // Stage events move the live line on; the others (a run's row, a screen) are for the station.
            if (object.value("event", "") == "stage") row.stage = object.value("stage", row.stage);
        } else {
            row.result = object;
        }
    }
}

bool passed(const GangRow& row) { return row.exit_code == k_exit_ok && row.result.value("ok", false); }

std::string error_text(const GangRow& row) {
    if (row.result.contains("error") && row.result["error"].is_object())
        return row.result["error"].value("text", "");
    if (!row.note.empty()) return row.note;
    return row.exit_code < 0 ? "the worker ended without a result" : "";
}

// "PASS", "FAIL", "TIMEOUT", ... from the worker's exit code.
std::string outcome(const GangRow& row) {
    if (row.exit_code < 0) return "STOPPED";
    switch (row.exit_code) {
        case k_exit_ok: return row.result.value("result", "STARTED");
        case k_exit_timeout: return "TIMEOUT";
        case k_exit_not_found: return "NOT FOUND";
        case k_exit_log: return "NOT RUN";
        default: return row.result.value("result", "FAIL");
    }
}

std::size_t port_width(const std::vector<GangRow>& rows) {
    std::size_t width = 4;
    for (const GangRow& row : rows) width = std::max(width, row.port.size());
    return width;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The live block: one line per programmer, redrawn in place.
class LiveLines {
public:
    LiveLines(const std::vector<GangRow>& rows, Clock::time_point start)
        : rows_(rows), start_(start), enabled_(progress_allowed()) {}

    void draw(bool force = false) {
        if (!enabled_ || (!force && Clock::now() - last_ < k_redraw_interval)) return;
        last_ = Clock::now();
        if (drawn_) std::printf("\x1b[%zuA", rows_.size());
        const std::size_t width = port_width(rows_);
        const double now_s = std::chrono::duration<double>(Clock::now() - start_).count();
        for (const GangRow& row : rows_) {
            const std::string state = row.ended ? outcome(row) : row.stage;
            std::printf("\r\x1b[K  %s  %-10s %s\n", padded(row.port, width).c_str(), state.c_str(),
                        seconds_text(row.wall_s >= 0 ? row.wall_s : now_s).c_str());
        }
        std::fflush(stdout);
        drawn_ = true;
    }

private:
    const std::vector<GangRow>& rows_;
    Clock::time_point start_;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

void print_summary(const std::vector<GangRow>& rows) {
    const std::size_t width = port_width(rows);
    std::printf("%s  %-10s %-4s  %-8s %s\n", padded("PORT", width).c_str(), "RESULT", "EXIT", "TIME", "DETAIL");
    for (const GangRow& row : rows) {
        std::printf("%s  %-10s %-4d  %-8s %s\n", padded(row.port, width).c_str(), outcome(row).c_str(), row.exit_code,
                    seconds_text(row.wall_s).c_str(), printable(error_text(row)).c_str());
    }
}

Json gang_result(const std::vector<GangRow>& rows) {
    Json results = Json::array();
    bool all_passed = true;
    for (const GangRow& row : rows) {
        Json result = row.result.is_object() ? row.result : Json::object();
        result["port"] = row.port;
        result["exit"] = row.exit_code;
        if (!result.contains("ok")) result["ok"] = passed(row);
        results.push_back(result);
        all_passed = all_passed && passed(row);
    }
    return {{"ok", all_passed}, {"command", "run"}, {"gang", true}, {"results", results}};
}

int gang_exit_code(const std::vector<GangRow>& rows) {
    for (const GangRow& row : rows)
        if (!passed(row)) return row.exit_code > 0 ? row.exit_code : k_exit_device;
    return k_exit_ok;
}

// A worker's end: its last line, its time and its exit status, so that its
// row shows the result while the others still run. A worker whose output
// closed is exiting, so reading its status hardly waits.
void end_row(GangRow& row, workers::WorkerProcess& worker, double wall_s) {
    read_lines(row, worker.text + "\n");
    row.wall_s = wall_s;
    row.exit_code = workers::exit_status(worker);
    row.ended = true;
}

// Waits for every worker, showing their stages live; stops the ones that
// overstay their time-out by more than the slack.
void watch_workers(std::vector<workers::WorkerProcess>& started, std::vector<GangRow>& rows, const RunRequest& request) {
    const Clock::time_point start = Clock::now();
    const auto seconds_since_start = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    LiveLines live(rows, start);
    live.draw(true);
    // Repeated runs each have the whole time-out.
    const auto budget = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(request.timeout_s * request.count));
    // Runs until stopped have no end to overstay.
    const Clock::time_point deadline =
        request.count == 0 ? Clock::time_point::max() : Clock::now() + budget + k_worker_slack;
    const bool all_ended = workers::collect_output(
        started,
        [&](std::size_t index) {
            if (started[index].output >= 0) {
                read_lines(rows[index], started[index].text);
                live.draw();
                return;
            }
            end_row(rows[index], started[index], seconds_since_start());
            live.draw(true);
        },
        deadline);
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (rows[i].ended) continue;
        if (!all_ended && started[i].output >= 0) workers::stop_worker(started[i]);
        end_row(rows[i], started[i], seconds_since_start());
    }
    live.draw(true);
}

}  // namespace

int run_gang(const RunRequest& request, const std::vector<std::string>& ports) {
    const std::string self = own_executable();
    std::vector<GangRow> rows;
    std::vector<workers::WorkerProcess> started;
    for (const std::string& port : ports) {
        GangRow row;
        row.port = port;
        rows.push_back(row);
        // The worker's error text joins its output, so that it never lands in the live lines.
        started.push_back(workers::start_worker(worker_arguments(self, request, port), true));
    }
    watch_workers(started, rows, request);
    if (output_options().json) {
        emit_json_line(gang_result(rows));
    } else if (!output_options().quiet || gang_exit_code(rows) != k_exit_ok) {
        print_summary(rows);
    }
    return gang_exit_code(rows);
}

}  // namespace kestrelctl
