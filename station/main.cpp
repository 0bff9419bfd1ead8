// SPDX-License-Identifier: MIT
// kestrel-station: serves a station's programmers, jobs and run log over
// HTTP until SIGTERM or SIGINT, which stop the jobs after their runs under
// way so that every row is completed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "event_hub.h"
#include "http_api.h"
#include "http_security.h"
#include "image_folder.h"
#include "job_runner.h"
#include "programmer_board.h"
#include "run_metrics.h"
#include "screen_keeper.h"
#include "station_config.h"
#include "station_log.h"

namespace station = kestrel::station;

namespace {

// How long a stopping station waits for runs under way to end; systemd's
// own stop time-out is longer.
constexpr auto k_stop_patience = std::chrono::seconds(60);

std::string beside_this_program(const std::string& name) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return name;
    return (std::filesystem::path(std::string(path, static_cast<std::size_t>(length))).parent_path() / name).string();
}

// The workers run in their jobs' folders, so a relative path given on the
// command line would name nothing there; a program that cannot run is said
// at start, not as every run's ERROR.
std::string worker_program(const station::StationConfig& config) {
    const std::string given = config.kestrelctl.empty() ? beside_this_program("kestrelctl") : config.kestrelctl;
    const std::string program = std::filesystem::absolute(given).lexically_normal().string();
    if (::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("the worker program " + program + " cannot be run (" + std::strerror(errno) +
                                 "); name kestrelctl with --kestrelctl");
    return program;
}

std::string private_state_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-station-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a state folder in " + pattern);
    return pattern;
}

// A temporary folder of the station's own goes when the station does, however
// it ends but killed; one it was given stays.
struct PrivateFolder {
    std::string path;
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The token, required for any address but loopback.
std::optional<std::string> token_for(const station::StationConfig& config, const station::ListenAddress& address) {
    if (config.token_file.empty()) {
        if (!station::is_loopback(address.host))
            throw std::runtime_error("listening on " + address.host + " needs --token-file (changes need a token there)");
        return std::nullopt;
    }
    return station::read_token_file(config.token_file);
}

// Signals are taken by one thread that waits for them, so no other thread
// is interrupted and the stop runs outside a signal handler.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int serve(const station::StationConfig& config) {
    const station::ListenAddress address = station::parse_listen(config.listen);
    const station::RequestGate gate(token_for(config, address));
    const std::string name = config.station.empty() ? host_name() : config.station;
    const std::string state_folder = config.state_folder.empty() ? private_state_folder() : config.state_folder;
    const PrivateFolder remove_at_end{config.state_folder.empty() ? state_folder : std::string()};
    const station::ImageFolder images(config.image_folder);
    station::StationLog log(config.log, name);
    station::EventHub hub;
    station::ProgrammerBoard board(hub);
    for (const std::string& port : config.programmers) board.add(port);
    station::RunMetrics metrics;
    station::WorkerSettings workers{worker_program(config), name, log.location(), state_folder};
    station::JobRunner jobs(workers, board, images, log, metrics, hub);

    httplib::Server server;
    station::StationParts parts{name, board, jobs, log, images, metrics, hub, gate};
    station::serve_api(server, parts);
    const int port = address.port == 0 ? server.bind_to_any_port(address.host) : server.bind_to_port(address.host, address.port)
                                                                                     ? address.port
                                                                                     : -1;
    if (port <= 0) throw std::runtime_error("cannot listen on " + config.listen);

    const sigset_t signals = stop_signals();
    bool workers_ended = true;
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        workers_ended = jobs.shutdown(k_stop_patience);
        hub.close();
        server.stop();
    });
    station::ScreenKeeper keeper(board, jobs, workers.kestrelctl, state_folder + "/screens",
                                 std::chrono::milliseconds(static_cast<long long>(config.screen_refresh_s * 1000)),
                                 config.discover);
    const bool bracketed = address.host.find(':') != std::string::npos;
    std::cout << "listening on http://" << (bracketed ? "[" + address.host + "]" : address.host) << ":" << port
              << std::endl;
    server.listen_after_bind();
    stopper.join();
    // Workers that outstayed the patience still have threads watching them:
    // the process ends without unwinding under them (the workers die with
    // it, and their rows are marked INTERRUPTED at the next open).
    if (!workers_ended) {
        std::cout.flush();
        ::_exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        int exit_code = -1;
        const station::StationConfig config = station::parse_command_line(argc, argv, exit_code);
        if (exit_code >= 0) return exit_code;
        return serve(config);
    } catch (const std::exception& error) {
        std::cerr << "kestrel-station: " << error.what() << std::endl;
        return 1;
    }
}
