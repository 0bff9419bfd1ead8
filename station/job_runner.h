// SPDX-License-Identifier: MIT
#pragma once

// Jobs: an image from the image folder, run on some programmers a number of
// times (or until stopped), each run recorded in the run log. Every
// programmer of a job gets worker processes of its own (kestrelctl: first
// `add` to store the image, then one `run ... --events` loop), watched by a
// thread that sleeps in read() between the worker's lines. A worker that
// fails or crashes ends only its own programmer's part of the job.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "event_hub.h"
#include "image_folder.h"
#include "programmer_board.h"
#include "run_metrics.h"
#include "station_log.h"

namespace kestrel::station {

struct JobRequest {
    std::string image;                       // a file name in the image folder
    std::vector<std::string> programmers;    // ids; empty: all
    std::uint32_t count = 1;                 // runs on each programmer; 0: until stopped
    std::optional<std::string> serial_pool;
    std::string job;                         // free text on every row
    std::optional<double> timeout_s;         // how long one run may take; kestrelctl's default when none
};

// Where the workers come from and what they record.
struct WorkerSettings {
    std::string kestrelctl;
    std::string station;
    std::string log;           // the run log's location, as kestrelctl takes it
    std::string state_folder;  // jobs/ and screens/ below it
};

class JobRunner {
public:
    JobRunner(WorkerSettings settings, ProgrammerBoard& board, const ImageFolder& images, StationLog& log,
              RunMetrics& metrics, EventHub& hub);
    ~JobRunner();

    // Starts the job; its JSON. Throws ApiError (400 bad request, 404 unknown
    // image, programmer or pool, 409 a programmer busy or a pool exhausted).
    Json start(const JobRequest& request);
    // Asks the job's workers to stop after their run under way; its JSON; none for an unknown job.
    std::optional<Json> stop(const std::string& id);
    std::optional<Json> job(const std::string& id);
    Json all();
    std::size_t running();
    bool busy(const std::string& programmer);

    // Stops every job and waits (at most `patience`) for the workers to end;
    // false when some are still there.
    bool shutdown(std::chrono::seconds patience);

private:
    struct Job;
    struct WorkerTrack;

    void drive(std::shared_ptr<Job> job, std::string programmer);
    std::int32_t store_image(Job& job, const std::string& programmer, const std::string& port, std::string& failure);
    int run_worker(Job& job, const std::string& programmer, const std::string& port, std::int32_t image);
    std::vector<std::string> run_arguments(const Job& job, const std::string& programmer, const std::string& port,
                                           std::int32_t image) const;
    void on_worker_line(Job& job, const std::string& programmer, const std::string& line, WorkerTrack& track);
    void on_run_ended(Job& job, const std::string& programmer, const Json& event, WorkerTrack& track);
    void on_screen(const std::string& programmer, const std::string& file);
    void finish_programmer(Job& job, const std::string& programmer, int status, const std::string& failure);
    // Runs the child while it is registered for stops; false when the job is stopping already.
    bool attach(Job& job, const std::string& programmer, ChildProcess& child);
    void detach(Job& job, const std::string& programmer);
    void publish(const Job& job);
    static Json to_json(const Job& job);
    std::vector<std::string> chosen_programmers(const JobRequest& request);
    void check_pool(const JobRequest& request);

    WorkerSettings settings_;
    ProgrammerBoard& board_;
    const ImageFolder& images_;
    StationLog& log_;
    RunMetrics& metrics_;
    EventHub& hub_;

    std::mutex mutex_;
    std::condition_variable threads_ended_;
    std::size_t threads_ = 0;
    std::uint64_t next_job_ = 1;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::set<std::string> claimed_;  // programmers in a job that has not ended
};

}  // namespace kestrel::station
