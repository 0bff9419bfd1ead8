// SPDX-License-Identifier: MIT
// kestrel-sim as a child process scripted over its standard input, the way
// tests in other languages and the demo drive it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "udp_peer.h"

extern char** environ;

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), KESTREL_SIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KESTREL_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~SimProcess() {
        if (to_child_ >= 0) ::close(to_child_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    bool started() const { return pid_ > 0; }

    std::optional<std::string> line(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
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
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The pipe reaches end-of-file when the child is gone: a bounded wait for that.
            pollfd fds{from_child_, POLLIN, 0};
            if (::poll(&fds, 1, 50) > 0) {
                char sink[256];
                if (::read(from_child_, sink, sizeof sink) <= 0) {
                    ::waitpid(pid_, &status, 0);
                    reaped_ = true;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
            }
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

TEST(KestrelSimProcess, AnnouncesProgrammersAndTakesFaultsOverStdin) {
    SimProcess sim({"--programmer", "ip=127.0.0.2,name=Line1,model=13,fw=4.10.02", "--serial", "name=Bench",
                    "--exit-on-eof"});
    ASSERT_TRUE(sim.started());
    const auto first = sim.line();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "programmer 1 name=Line1 model=13 ip=127.0.0.2 serial=-");
    const auto second = sim.line();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rfind("programmer 2 name=Bench model=13 ip=- serial=/dev/pts/", 0), 0u) << *second;
    EXPECT_EQ(sim.line(), "ready");

    EXPECT_EQ(sim.command("fault 1 nak=1"), std::vector<std::string>{"ok"});
    testing::UdpPeer host;
    host.send("127.0.0.2", 5, 1, {0x1D});
    const auto nak = host.receive();
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->type(), wire::k_type_nak);
    host.send("127.0.0.2", 5, 1, {0x1D}, wire::k_type_data_resent);
    EXPECT_EQ(sim.command("wait 1 replies_sent 1 2000"), std::vector<std::string>{"ok"});
    std::string reply;
    for (const auto& d : host.drain()) if (d.type() == wire::k_type_data) reply = d.payload_text();
    EXPECT_EQ(reply, "4.10.02");

    const auto counters = sim.command("counters 1");
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_NE(counters[0].find("requests_executed=1 "), std::string::npos) << counters[0];
    EXPECT_NE(counters[0].find("naks_sent=1 "), std::string::npos) << counters[0];

    EXPECT_EQ(sim.command("fault 1 colour=red").back().rfind("error: ", 0), 0u);
    EXPECT_EQ(sim.command("add ip=8.8.8.8").back().rfind("error: ", 0), 0u);
    const auto added = sim.command("add ip=10.77.0.5,name=Late");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], "programmer 3 name=Late model=13 ip=10.77.0.5 serial=-");

    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(KestrelSimProcess, HelpAndRefusedConfigurations) {
    {
        SimProcess help({"--help"});
        ASSERT_TRUE(help.started());
        const auto first = help.line();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->rfind("Usage: kestrel-sim", 0), 0u);
        EXPECT_EQ(help.wait_exit(), 0);
    }
    {
        SimProcess refused({"--programmer", "ip=192.168.1.20"});
        ASSERT_TRUE(refused.started());
        EXPECT_EQ(refused.wait_exit(), 1);
    }
    {
        SimProcess unknown({"--programmer", "ip=127.0.0.2,speed=fast"});
        ASSERT_TRUE(unknown.started());
        EXPECT_EQ(unknown.wait_exit(), 2);
    }
}

}  // namespace
}  // namespace kestrel::sim
