// SPDX-License-Identifier: MIT
#pragma once

// kestrel-sim as a child process: its standard input for commands, its
// standard output read line by line with a time-out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The test's own environment is handed to the child by posix_spawn, so variables set before
// spawning reach kestrel-sim.
extern char** environ;

namespace kestrel::testing {

using namespace std::chrono_literals;

class SimProcess {
public:
    SimProcess(const std::string& program, std::vector<std::string> args) {
        int in[2], out[2];
        // When a pipe cannot be made, pid_ stays -1 and started() reports false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on standard input and output lose O_CLOEXEC, so only they survive exec;
        // the original pipe ends close in the child.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of the child's input and the read end of its output.
        to_child_ = in[1];
        from_child_ = out[0];
    }
    // Input is closed first so the child can see end-of-file; a child not already reaped by
    // wait_exit gets SIGTERM and is waited for, so no zombie is left.
    ~SimProcess() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    bool started() const { return pid_ > 0; }

    // A whole line already in buffer_ is returned before any read; bytes after it stay buffered,
    // so "ok\nerr" gives "ok" and keeps "err". Time-out, end-of-file or a read error all give
    // nullopt.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            // Rounding up keeps a remainder such as 0.4 ms as a 1 ms poll instead of zero.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fds{from_child_, POLLIN, 0};
            if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[1024];
            const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Lines of one command's answer, up to and including "ok" / "error: ...".
    std::vector<std::string> command(const std::string& text) {
        const std::string with_newline = text + "\n";
        EXPECT_EQ(::write(to_child_, with_newline.data(), with_newline.size()),
                  static_cast<ssize_t>(with_newline.size()));
        std::vector<std::string> lines;
        while (auto l = line()) {
            lines.push_back(*l);
            // rfind at position 0 is a prefix test; a time-out also ends the loop, so the last
            // line may be neither terminator.
            if (*l == "ok" || l->rfind("error:", 0) == 0) break;
        }
        return lines;
    }

    void close_input() {
        ::close(to_child_);
        to_child_ = -1;
    }

    // Exit status, or -1 when the child is still running after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // A child killed by a signal reports 128 plus its number, so SIGTERM gives 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The pipe reaches end-of-file when the child is gone: a bounded wait for that.
            pollfd fds{from_child_, POLLIN, 0};
            // Each pass waits at most 50 ms; output read here is discarded and never reaches
            // line().
            if (::poll(&fds, 1, 50) > 0) {
                char sink[256];
                if (::read(from_child_, sink, sizeof sink) <= 0) {
                    ::waitpid(pid_, &status, 0);
                    reaped_ = true;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
            }
        }
        // reaped_ stays false, so the destructor still sends SIGTERM.
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

}  // namespace kestrel::testing
