// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace kestrel::station {

namespace {

// Between fork and exec only async-signal-safe calls: everything the child
// needs was made before the fork.
[[noreturn]] void become_child(int output, pid_t parent, const std::string& folder, char* const* argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // Standard input comes from /dev/null. If that cannot be opened, stdin stays as inherited.
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
    // The station's sockets and files stay with the station, so a worker
    // never holds its listening port.
    ::close_range(3, ~0U, 0);
    // SIGTERM must reach kestrelctl's handler even if the station blocked it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir exits with 127, the same code as a failed execv.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv);
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& folder) {
    if (arguments.empty()) throw std::runtime_error("no program to start");
    std::vector<char*> argv;
    // The pointers borrow the storage of arguments, which stays alive across the fork and the
    // exec.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int ends[2];
    // Both ends close on exec. The dup2 copies onto stdout and stderr do not carry the flag, so
    // the program keeps only those.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for " + arguments[0]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) become_child(ends[1], parent, folder, argv.data());
    ::close(ends[1]);
    if (pid_ < 0) {
        ::close(ends[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    output_ = ends[0];
}

ChildProcess::~ChildProcess() {
    if (output_ >= 0) ::close(output_);
    // A child that was never waited for is killed and reaped, so it does not linger as a zombie.
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::read_lines(const std::function<void(const std::string&)>& on_line) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Partial lines carry over between reads: chunks "ab\ncd" and "e\n" give "ab" then "cde",
        // with the newline dropped. Any read error other than EINTR ends reading as end of file
        // does.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            on_line(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    // A final line without a newline is still delivered.
    if (!pending.empty()) on_line(pending);
    ::close(output_);
    // Set to -1 so the destructor does not close it again.
    output_ = -1;
}

int ChildProcess::wait() {
    // Holding the mutex lets terminate see waited_ consistently, so SIGTERM is never sent to a pid
    // that has already been reaped.
    const std::lock_guard lock(mutex_);
    if (waited_) return status_;
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // A waitpid failure other than EINTR is cached as -1.
    if (waited <= 0) return status_ = -1;
    // The result is the exit code, or 128 plus the signal number: a child killed by SIGKILL (9)
    // gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void ChildProcess::terminate() {
    const std::lock_guard lock(mutex_);
    if (!waited_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

ChildResult run_to_end(const std::vector<std::string>& arguments, const std::string& folder) {
    ChildProcess child(arguments, folder);
    ChildResult result;
    // Output is read to end of file before waiting. Each line is stored with a newline, so an
    // unterminated last line gains one.
    child.read_lines([&](const std::string& line) { result.output += line + "\n"; });
    result.status = child.wait();
    return result;
}

}  // namespace kestrel::station
