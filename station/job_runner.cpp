// SPDX-License-Identifier: MIT
#include "job_runner.h"

#include <filesystem>
#include <thread>

#include "api_error.h"
#include "run_json.h"
#include "screen_png.h"

namespace kestrel::station {

namespace {

// A missing time becomes JSON null rather than a string, so a job or run that has not ended shows
// "ended_utc": null.
Json iso_or_null(const std::optional<runlog::UtcMilliseconds>& time) {
    return time ? Json(runlog::iso_utc(*time)) : Json(nullptr);
}

// What a tile shows of a run that ended: its row's result, errors and serial.
Json last_of(const runlog::RunRecord& run) {
    // Each logged error becomes a {code, text} object in the row's order; a run with no errors
    // gives an empty array, not null.
    Json errors = Json::array();
    for (const runlog::ErrorEntry& error : run.errors) errors.push_back({{"code", error.code}, {"text", error.text}});
    return {{"result", runlog::result_text(run.result)},
            {"errors", errors},
            {"serial", run.serial ? Json(run.serial->text) : Json(nullptr)},
            {"run_id", run.id},
            {"ended_utc", iso_or_null(run.ended_utc_ms)}};
}

// A failure the worker reported without a row (the log, the pool or the programmer refused before a run).
Json unrecorded_failure(const std::string& text, const Json& code) {
    // Shaped like last_of's object so a tile reads both the same way: result is always ERROR,
    // serial and run_id are null, and the end time is now because no row holds one. A code that is
    // not a number, such as the null the callers in this file pass, becomes 0.
    return {{"result", "ERROR"},
            {"errors", Json::array({{{"code", code.is_number() ? code : Json(0)}, {"text", text}}})},
            {"serial", nullptr},
            {"run_id", nullptr},
            {"ended_utc", runlog::iso_utc(runlog::now_utc_ms())}};
}

}  // namespace

// Shared between the thread that called start and one drive thread per programmer; the fields that
// change after start (state, ended_utc_ms, counts, working, stopping, children) are read and
// written under mutex_.
struct JobRunner::Job {
    std::string id;
    JobRequest request;
    std::vector<std::string> programmers;
    // Becomes done when the last programmer finishes; stop() puts stopping in between, and
    // running() counts every job not yet done.
    std::string state = "running";
    runlog::UtcMilliseconds started_utc_ms = runlog::now_utc_ms();
    std::optional<runlog::UtcMilliseconds> ended_utc_ms;
    // One entry per result name, raised by on_run_ended only for runs whose row was read back from
    // the log.
    Json counts = empty_counts();
    std::string folder;  // the job's own copy of its image
    // Programmers whose drive thread has not finished yet; the thread that brings this to 0 ends
    // the job.
    std::size_t working = 0;
    bool stopping = false;
    // The process each programmer is waiting on right now, so stop() can terminate it; these point
    // at ChildProcess objects local to store_image and run_worker and are only valid between
    // attach and detach.
    std::map<std::string, ChildProcess*> children;
};

// What a run loop's lines have said so far.
struct JobRunner::WorkerTrack {
    // Set by a run event and cleared when its result line is handled, so a worker that exits while
    // it is still set died mid-run.
    std::optional<std::int64_t> run_id;  // the row of the run under way
    // True until the first stage line of a run, which restarts the tile's elapsed clock.
    bool between_runs = true;
    std::string note;  // its last line that was not JSON
    Json failure;      // its last failure that ended the worker
};

// Both folders are made up front: jobs/ holds each job's image copy and working directory,
// screens/ the bitmaps the workers write. create_directories throws on failure, so no runner is
// built without them.
JobRunner::JobRunner(WorkerSettings settings, ProgrammerBoard& board, const ImageFolder& images, StationLog& log,
                     RunMetrics& metrics, EventHub& hub)
    : settings_(std::move(settings)), board_(board), images_(images), log_(log), metrics_(metrics), hub_(hub) {
    std::filesystem::create_directories(settings_.state_folder + "/jobs");
    std::filesystem::create_directories(settings_.state_folder + "/screens");
}

// Zero patience: running jobs are asked to stop, but the detached drive threads are not waited
// for.
JobRunner::~JobRunner() { shutdown(std::chrono::seconds(0)); }

// Called by start with mutex_ held, since claimed_ is read. An empty list means every programmer
// on the board. Example: {p1, p1} with p1 free throws 400 at the second p1; {p1, p3} with no p3 on
// the board throws 404. Nothing is claimed here.
std::vector<std::string> JobRunner::chosen_programmers(const JobRequest& request) {
    std::vector<std::string> chosen = request.programmers.empty() ? board_.ids() : request.programmers;
    if (chosen.empty()) throw ApiError(400, "the station has no programmers");
    std::set<std::string> seen;
    for (const std::string& id : chosen) {
        if (!board_.has(id)) throw ApiError(404, "no programmer " + id);
        if (!seen.insert(id).second) throw ApiError(400, "programmer " + id + " is named twice");
        if (claimed_.count(id)) throw ApiError(409, "programmer " + id + " is busy with another job");
    }
    return chosen;
}

// Only checks that the pool exists and has a next value at this moment; a failure to read the
// pools becomes 503 rather than a 500.
void JobRunner::check_pool(const JobRequest& request) {
    if (!request.serial_pool) return;
    std::optional<runlog::PoolState> pool;
    try {
        pool = log_.pool(*request.serial_pool);
    } catch (const std::exception& error) {
        throw ApiError(503, std::string("cannot read the serial pools: ") + error.what());
    }
    if (!pool) throw ApiError(404, "no serial pool " + *request.serial_pool);
    if (!pool->next_value) throw ApiError(409, "serial pool " + *request.serial_pool + " is exhausted");
}

// Image and pool are checked before the lock; choosing and claiming happen under one lock, so two
// starts naming the same programmer cannot both pass the claimed_ check.
Json JobRunner::start(const JobRequest& request) {
    images_.check_image(request.image);
    check_pool(request);
    std::shared_ptr<Job> job = std::make_shared<Job>();
    {
        const std::lock_guard lock(mutex_);
        job->programmers = chosen_programmers(request);
        job->id = "j" + std::to_string(next_job_++);
        job->request = request;
        job->folder = settings_.state_folder + "/jobs/" + job->id;
        // Cleared first so files left under the same id in a reused state folder do not end up in
        // the new job.
        std::filesystem::remove_all(job->folder);
        std::filesystem::create_directories(job->folder);
        try {
            // The workers run in this folder with the copy under the image's own name, so the job
            // keeps its image even if the image folder's file changes; on failure the folder is
            // removed and the ApiError reaches the caller with nothing claimed.
            images_.copy_image(request.image, job->folder + "/" + request.image);
        } catch (const ApiError&) {
            std::filesystem::remove_all(job->folder);
            throw;
        }
        // working, claimed_ and threads_ are all raised before any thread starts, so a thread that
        // finishes quickly can never take them below their true values.
        job->working = job->programmers.size();
        for (const std::string& id : job->programmers) claimed_.insert(id);
        jobs_.push_back(job);
        threads_ += job->programmers.size();
    }
    for (const std::string& id : job->programmers) {
        // Set before the thread starts so the tile shows the job at once; update publishes it.
        board_.update(id, [&](ProgrammerState& state) {
            state.state = "running";
            state.stage = "connecting";
            state.run_since = SteadyClock::now();
            state.job = job->id;
        });
        // Detached: shutdown waits on threads_ instead of joining, and the thread holds its own
        // share of the job.
        std::thread([this, job, id] { drive(job, id); }).detach();
    }
    // publish takes mutex_ itself, so it is called outside the lock.
    publish(*job);
    const std::lock_guard lock(mutex_);
    return to_json(*job);
}

// One programmer's part of a job, on its own thread: the image stored, then
// the run loop; the programmer is free again at the end whatever happened.
void JobRunner::drive(std::shared_ptr<Job> job, std::string programmer) {
    std::string failure;
    int status = 0;
    try {
        // Held for this programmer's whole part of the job, so anything else taking this device
        // mutex waits until both the store and the run loop are over.
        const std::lock_guard device(board_.device(programmer));
        const std::string port = board_.state(programmer)->port;
        const std::int32_t image = store_image(*job, programmer, port, failure);
        // A negative store result (-k_exit_not_found) passes on as the status so finish_programmer
        // marks the programmer offline; 0 skips the run and leaves the status at 0, which means
        // idle.
        status = image > 0 ? run_worker(*job, programmer, port, image) : image;
        // A store that a stop cut short is no fault of the programmer's.
        const std::lock_guard lock(mutex_);
        if (job->stopping && image <= 0) failure.clear();
    } catch (const std::exception& error) {
        // Any exception becomes the tile's failure text, and the programmer is still released
        // below.
        failure = error.what();
    }
    finish_programmer(*job, programmer, status, failure);
    const std::lock_guard lock(mutex_);
    // Lowered last, after finish_programmer, so shutdown's wait ends only once every thread has
    // released its programmer.
    --threads_;
    threads_ended_.notify_all();
}

// `kestrelctl add` (replacing an image of the same description); the image's
// number on the programmer, or 0 with `failure` set, or -k_exit_not_found.
std::int32_t JobRunner::store_image(Job& job, const std::string& programmer, const std::string& port,
                                    std::string& failure) {
    board_.update(programmer, [](ProgrammerState& state) { state.stage = "storing"; });
    // Run in the job's folder, so the bare image name resolves to the job's copy.
    ChildProcess child({settings_.kestrelctl, "--json", "--quiet", "add", port, job.request.image, "--replace"},
                       job.folder);
    if (!attach(job, programmer, child)) return 0;
    Json result;
    std::string text;
    // Each JSON object line replaces result, so the last one wins; the last non-empty other line
    // is kept as fallback text.
    child.read_lines([&](const std::string& line) {
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object()) result = parsed;
        else if (!line.empty()) text = line;
    });
    const int status = child.wait();
    detach(job, programmer);
    // Success needs all three: exit status 0, "ok" true and an image number.
    if (status == 0 && result.value("ok", false) && result.contains("image")) return result["image"].get<std::int32_t>();
    // Failure text: error.text from the JSON if present, else the last non-JSON line, else a
    // message naming image and port. Example: a non-zero exit with
    // {"ok":false,"error":{"text":"busy"}} sets "busy" and returns 0.
    failure = result.contains("error") ? result["error"].value("text", text) : text;
    if (failure.empty()) failure = "cannot store " + job.request.image + " on " + port;
    // Only the not-found exit is told apart, negated so it cannot pass for an image number.
    return status == k_exit_not_found ? -k_exit_not_found : 0;
}

std::vector<std::string> JobRunner::run_arguments(const Job& job, const std::string& programmer,
                                                  const std::string& port, std::int32_t image) const {
    // The screen bitmap path is one fixed file per programmer, so each screen line names the same
    // file; optional flags are appended only when set so kestrelctl's own defaults apply.
    std::vector<std::string> arguments{settings_.kestrelctl, "--json",  "run",          port,
                                       std::to_string(image), "--events", "--keep-going", "--count",
                                       std::to_string(job.request.count), "--log", settings_.log,
                                       "--image-file", job.request.image, "--screen",
                                       settings_.state_folder + "/screens/" + programmer + ".bmp"};
    if (!settings_.station.empty()) arguments.insert(arguments.end(), {"--station", settings_.station});
    if (!job.request.job.empty()) arguments.insert(arguments.end(), {"--job", job.request.job});
    if (job.request.serial_pool) arguments.insert(arguments.end(), {"--serial", *job.request.serial_pool});
    // std::to_string on a double writes six decimals, so 2.5 is passed as 2.500000.
    if (job.request.timeout_s) arguments.insert(arguments.end(), {"--timeout", std::to_string(*job.request.timeout_s)});
    return arguments;
}

// Each line is handled on this thread as it arrives, so the board and counts change during the
// loop, not after; the worker's exit status is returned.
int JobRunner::run_worker(Job& job, const std::string& programmer, const std::string& port, std::int32_t image) {
    ChildProcess child(run_arguments(job, programmer, port, image), job.folder);
    if (!attach(job, programmer, child)) return 0;
    WorkerTrack track;
    child.read_lines([&](const std::string& line) { on_worker_line(job, programmer, line, track); });
    const int status = child.wait();
    detach(job, programmer);
    // A worker that died mid-run (a crash, a kill) leaves its row STARTED;
    // the log marks it INTERRUPTED when it is next opened.
    if (track.run_id && status != 0)
        board_.update(programmer, [&](ProgrammerState& state) {
            // The worker's last non-JSON line, when there is one, is shown instead of the generic
            // text; the row id is kept so the tile still points at the run.
            state.last = unrecorded_failure(track.note.empty() ? "the worker ended mid-run (status " +
                                                                      std::to_string(status) + ")"
                                                                : track.note,
                                            nullptr);
            state.last["run_id"] = *track.run_id;
        });
    return status;
}

// Lines that are not a JSON object only become the note. Any object whose event is not stage, run
// or screen, including one with no event key, is taken as the end of a run.
void JobRunner::on_worker_line(Job& job, const std::string& programmer, const std::string& line, WorkerTrack& track) {
    const Json event = Json::parse(line, nullptr, false);
    if (!event.is_object()) {
        if (!line.empty()) track.note = line;
        return;
    }
    const std::string kind = event.value("event", "");
    if (kind == "stage") {
        // Only the first stage line after a result (or at the start) restarts run_since, so
        // elapsed time covers the whole run and not only its current stage.
        const bool new_run = track.between_runs;
        track.between_runs = false;
        board_.update(programmer, [&](ProgrammerState& state) {
            state.stage = event.value("stage", "running");
            if (new_run) state.run_since = SteadyClock::now();
        });
    } else if (kind == "run") {
        track.run_id = event.value("run_id", std::int64_t{0});
    } else if (kind == "screen") {
        on_screen(programmer, event.value("file", ""));
    } else {
        on_run_ended(job, programmer, event, track);
    }
}

// A result line: the run's row is read back from the log, so the tile, the
// counts and the `run` event say exactly what the log says.
void JobRunner::on_run_ended(Job& job, const std::string& programmer, const Json& event, WorkerTrack& track) {
    std::optional<runlog::RunRecord> record;
    // Without a run_id there is no row to read, and the event's own error is shown.
    if (track.run_id) {
        try {
            record = log_.run(*track.run_id);
        } catch (const std::exception&) {
            // The row is the worker's; a station that cannot read it shows the line instead.
        }
    }
    Json last;
    if (record) {
        last = last_of(*record);
        // Duration from the row's own times; a row without an end counts as 0 seconds. Example:
        // started at 1000 ms and ended at 3500 ms gives 2.5 s.
        const double seconds =
            record->ended_utc_ms ? static_cast<double>(*record->ended_utc_ms - record->started_utc_ms) / 1000 : 0;
        metrics_.run_ended(last["result"].get<std::string>(), seconds);
        hub_.publish("run", runlog::to_json(*record).dump());
    } else {
        const Json error = event.value("error", Json::object());
        // A missing or non-numeric error code becomes 0 in unrecorded_failure.
        last = unrecorded_failure(error.value("text", "the run did not start"), error.value("code", Json(nullptr)));
    }
    const std::string result = last["result"].get<std::string>();
    board_.update(programmer, [&](ProgrammerState& state) {
        state.last = last;
        state.stage.reset();
        // A configured port says nothing of who answers on it until a run's row does.
        if (record && state.name.empty()) state.name = record->programmer.name;
        if (record && state.address.empty()) state.address = record->programmer.address;
        // A result name missing from the counts' keys is still shown as last but counted nowhere.
        if (record && state.counts.contains(result)) state.counts[result] = state.counts[result].get<int>() + 1;
    });
    if (record) {
        const std::lock_guard lock(mutex_);
        if (job.counts.contains(result)) job.counts[result] = job.counts[result].get<int>() + 1;
    }
    // Only a logged run changes the job's counts, so only then is the job published again.
    if (record) publish(job);
    // Reset so the next run's first stage line restarts the clock and a later exit is not taken
    // for a death mid-run.
    track.run_id.reset();
    track.between_runs = true;
}

// A file that cannot be turned into a PNG leaves the old screen in place; screen_version rises
// with each new picture.
void JobRunner::on_screen(const std::string& programmer, const std::string& file) {
    const std::optional<std::string> png = png_from_bitmap_file(file);
    if (!png) return;
    board_.update(programmer, [&](ProgrammerState& state) {
        state.screen_png = *png;
        ++state.screen_version;
    });
}

// The programmer is shown idle (offline after a not-found store) and released from claimed_ as
// soon as its own part ends, while the job's other programmers go on. A failure given here
// replaces the tile's last result.
void JobRunner::finish_programmer(Job& job, const std::string& programmer, int status, const std::string& failure) {
    board_.update(programmer, [&](ProgrammerState& state) {
        state.state = status == -k_exit_not_found ? "offline" : "idle";
        state.stage.reset();
        state.job.reset();
        if (!failure.empty()) state.last = unrecorded_failure(failure, nullptr);
    });
    bool ended = false;
    {
        const std::lock_guard lock(mutex_);
        claimed_.erase(programmer);
        // Only the thread that takes working to 0 sees ended, so the folder is removed and the
        // finished job published once.
        ended = --job.working == 0;
        if (ended) {
            job.state = "done";
            job.ended_utc_ms = runlog::now_utc_ms();
        }
    }
    if (!ended) return;
    std::error_code ignored;
    // Errors are ignored so a folder that cannot be removed does not keep the job from being
    // reported as done.
    std::filesystem::remove_all(job.folder, ignored);
    publish(job);
}

// Registering and checking stopping under one lock closes the gap with stop(): a stop either finds
// the child in children or has already set stopping, so a child started after a stop is terminated
// at once.
bool JobRunner::attach(Job& job, const std::string& programmer, ChildProcess& child) {
    const std::lock_guard lock(mutex_);
    job.children[programmer] = &child;
    if (job.stopping) child.terminate();
    return true;
}

// Must run before the ChildProcess leaves scope, or stop() would terminate through a dangling
// pointer.
void JobRunner::detach(Job& job, const std::string& programmer) {
    const std::lock_guard lock(mutex_);
    job.children.erase(programmer);
}

// Only a running job is changed; stopping a job that is stopping or done returns its JSON
// unchanged. Children are terminated under the lock so none is detached meanwhile.
std::optional<Json> JobRunner::stop(const std::string& id) {
    std::shared_ptr<Job> job;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& known : jobs_)
            if (known->id == id) job = known;
        if (!job) return std::nullopt;
        if (job->state == "running") {
            job->state = "stopping";
            job->stopping = true;
            for (const auto& [programmer, child] : job->children) child->terminate();
        }
    }
    for (const std::string& programmer : job->programmers)
        board_.update(programmer, [&](ProgrammerState& state) {
            // Tiles of programmers that already finished their part, or now belong to another job,
            // are left alone.
            if (state.job == job->id && state.state == "running") state.state = "stopping";
        });
    publish(*job);
    const std::lock_guard lock(mutex_);
    return to_json(*job);
}

std::optional<Json> JobRunner::job(const std::string& id) {
    const std::lock_guard lock(mutex_);
    for (const auto& known : jobs_)
        if (known->id == id) return to_json(*known);
    return std::nullopt;
}

// Jobs are never taken out of jobs_, so ended jobs stay listed.
Json JobRunner::all() {
    const std::lock_guard lock(mutex_);
    Json all = Json::array();
    for (const auto& job : jobs_) all.push_back(to_json(*job));
    return all;
}

std::size_t JobRunner::running() {
    const std::lock_guard lock(mutex_);
    std::size_t running = 0;
    for (const auto& job : jobs_) running += job->state != "done";
    return running;
}

// True from start until this programmer's own part ends, which may be before the whole job ends.
bool JobRunner::busy(const std::string& programmer) {
    const std::lock_guard lock(mutex_);
    return claimed_.count(programmer) > 0;
}

// Only running jobs are stopped. True once threads_ reaches 0, false if patience runs out first;
// with zero patience only the current count is checked.
bool JobRunner::shutdown(std::chrono::seconds patience) {
    std::vector<std::string> ids;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& job : jobs_)
            if (job->state == "running") ids.push_back(job->id);
    }
    for (const std::string& id : ids) stop(id);
    std::unique_lock lock(mutex_);
    return threads_ended_.wait_for(lock, patience, [this] { return threads_ == 0; });
}

// The JSON is built under mutex_, but the hub is called without it held.
void JobRunner::publish(const Job& job) {
    std::string data;
    {
        const std::lock_guard lock(mutex_);
        data = to_json(job).dump();
    }
    hub_.publish("job", data);
}

// Callers hold mutex_, since state, counts and ended_utc_ms change on drive threads.
Json JobRunner::to_json(const Job& job) {
    return {{"id", job.id},
            {"image", job.request.image},
            {"programmers", job.programmers},
            {"count", job.request.count},
            {"serial_pool", job.request.serial_pool ? Json(*job.request.serial_pool) : Json(nullptr)},
            {"job", job.request.job},
            {"timeout_s", job.request.timeout_s ? Json(*job.request.timeout_s) : Json(nullptr)},
            {"state", job.state},
            {"started_utc", runlog::iso_utc(job.started_utc_ms)},
            {"ended_utc", iso_or_null(job.ended_utc_ms)},
            {"counts", job.counts}};
}

}  // namespace kestrel::station
