// SPDX-License-Identifier: MIT
#include "worker_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace kestrel::workers {

WorkerProcess start_worker(const std::vector<std::string>& arguments, bool with_error_output) {
    // An empty list returns a WorkerProcess with pid -1 and output -1.
    if (arguments.empty()) return {};
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec keeps each pipe out of the other workers, so every
    // output closes when its own worker ends.
    int ends[2];
    // dup2 clears close-on-exec on the duplicate, so the child's stdout survives exec while both
    // original ends close.
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    // execv does not search PATH, so arguments[0] must be a path; if exec fails the child exits
    // with 127, which exit_status then reports.
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        if (with_error_output) ::dup2(ends[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return {};
    }
    return WorkerProcess{pid, ends[0], {}};
}

void collect_output(std::vector<WorkerProcess>& workers) {
    collect_output(workers, [](std::size_t) {}, std::chrono::steady_clock::time_point::max());
}

namespace {

// Milliseconds poll() may wait before the deadline: -1 for no deadline.
int wait_until(std::chrono::steady_clock::time_point deadline) {
    // time_point::max() means no deadline, and poll takes -1 as waiting forever.
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so poll returns at once and collect_output returns false.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Takes what one worker has printed, or closes its output at its end.
void read_some(WorkerProcess& worker) {
    char buffer[4096];
    const ssize_t n = ::read(worker.output, buffer, sizeof buffer);
    if (n > 0) {
        worker.text.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Only an interrupted read keeps the pipe; end-of-file (n == 0) and any other error close it.
    if (n < 0 && errno == EINTR) return;
    ::close(worker.output);
    worker.output = -1;
}

}  // namespace

bool collect_output(std::vector<WorkerProcess>& workers, const std::function<void(std::size_t)>& on_output,
                    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The poll list is rebuilt each round, so closed outputs drop out, and owners maps each
        // poll entry back to its worker index.
        std::vector<pollfd> fds;
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].output < 0) continue;
            fds.push_back({workers[i].output, POLLIN, 0});
            owners.push_back(i);
        }
        if (fds.empty()) return true;
        const int ready = ::poll(fds.data(), fds.size(), wait_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Any poll error other than EINTR ends collection with true, and any outputs still open
        // stay open.
        if (ready < 0) return true;
        if (ready == 0) return false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any revents value, including hang-up, leads to a read, and that read closes the
            // output at end-of-file.
            if (fds[i].revents == 0) continue;
            read_some(workers[owners[i]]);
            on_output(owners[i]);
        }
    }
}

bool finished_cleanly(WorkerProcess& worker) {
    return exit_status(worker) == 0;
}

int exit_status(WorkerProcess& worker) {
    if (worker.pid <= 0) return -1;
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(worker.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // pid is cleared, so a second call returns -1 without waiting again.
    worker.pid = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_worker(WorkerProcess& worker) {
    // pid stays set after the kill, so a later exit_status reaps the process and returns -1
    // because a signal ended it.
    if (worker.pid > 0) ::kill(worker.pid, SIGKILL);
    if (worker.output >= 0) ::close(worker.output);
    worker.output = -1;
}

}  // namespace kestrel::workers
