// SPDX-License-Identifier: MIT
#include "worker_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::workers {

WorkerProcess start_worker(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec keeps each pipe out of the other workers, so every
    // output closes when its own worker ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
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
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<WorkerProcess*> owners;
        for (WorkerProcess& worker : workers) {
            if (worker.output < 0) continue;
            fds.push_back({worker.output, POLLIN, 0});
            owners.push_back(&worker);
        }
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                owners[i]->text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(owners[i]->output);
                owners[i]->output = -1;
            }
        }
    }
}

bool finished_cleanly(WorkerProcess& worker) {
    if (worker.pid <= 0) return false;
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(worker.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrel::workers
