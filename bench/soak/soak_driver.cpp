// SPDX-License-Identifier: MIT
#include "soak_driver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "worker_processes.h"

namespace kestrel::soak {

namespace {

// Both the installed rules and the later listing name this table, so firewall_drops reads back
// only the counters these rules keep.
constexpr const char* k_table = "kestrel_soak";

std::string programmer_ip(int worker) { return "127.0.2." + std::to_string(worker + 1); }
std::string host_side_ip(int worker) { return "127.0.3." + std::to_string(worker + 1); }

// Drops on the way in, not out: a datagram dropped on its way out fails the
// sender's send, which a datagram lost on a real network never does.
std::string firewall_rules(int loss_percent) {
    // The random number runs from 0 to 99, so a loss of 5 matches values 0 to 4. Each datagram is
    // drawn on its own, which drops about one in twenty in each direction.
    const std::string chance = "numgen random mod 100 < " + std::to_string(loss_percent);
    // The policy accepts everything the two rules do not match. The counter on each rule supplies
    // the "packets N" figures that firewall_drops adds up.
    return std::string("table ip ") + k_table + " {\n"
           "  chain incoming {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    ip daddr 127.0.2.0/24 udp dport 8738 " + chance + " counter drop\n"
           "    ip saddr 127.0.2.0/24 udp sport 8738 " + chance + " counter drop\n"
           "  }\n"
           "}\n";
}

// A new network namespace starts with its loopback down. The flags are read first so that setting
// IFF_UP keeps the rest of them. The result is false if the socket or either ioctl fails.
bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name always ends in a
    // zero byte.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    // The short-circuit means the flags are set only if they were read.
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Empty when the rules are in place, else why not.
std::string install_firewall(int loss_percent) {
    // The braces take the shell's own "not found" into the silence too.
    FILE* nft = ::popen("{ nft -f - ; } >/dev/null 2>&1", "w");
    // A null stream means the shell itself could not be started, so nft was never run.
    if (!nft) return "nft could not be started";
    const std::string rules = firewall_rules(loss_percent);
    std::fwrite(rules.data(), 1, rules.size(), nft);
    // pclose returns the shell's wait status. A shell that cannot find a command exits with 127,
    // which the next checks tell apart from nft's own refusal.
    const int status = ::pclose(nft);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "nft is not installed";
    // A shell ended by a signal has no exit status, so -1 is shown.
    return "nft refused the rules (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

// Adds every "packets N" figure in the table's listing, which covers both the incoming and the
// outgoing rule. If nft cannot start or the table is missing, the listing is empty and the sum is
// 0.
std::uint64_t firewall_drops() {
    FILE* nft = ::popen((std::string("nft list table ip ") + k_table + " 2>/dev/null").c_str(), "r");
    if (!nft) return 0;
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, nft)) listing += buffer;
    ::pclose(nft);
    std::uint64_t drops = 0;
    // Static, so the pattern is compiled once.
    static const std::regex packets("packets ([0-9]+)");
    for (std::sregex_iterator it(listing.begin(), listing.end(), packets), end; it != end; ++it)
        drops += std::stoull((*it)[1]);
    return drops;
}

// The arguments follow soak-worker's usage order. The seed is seed*1000+index, so seed 1 gives
// worker 2 the seed "1002": each worker draws differently, and a run can be repeated with the same
// seed.
workers::WorkerProcess start_worker(const SoakSettings& settings, int index, int simulator_loss) {
    return workers::start_worker({settings.worker_path, host_side_ip(index), programmer_ip(index),
                                  std::to_string(settings.seed * 1000 + static_cast<std::uint32_t>(index)),
                                  std::to_string(settings.calls_per_worker), std::to_string(settings.seconds),
                                  std::to_string(simulator_loss)});
}

// The part that runs in the namespace: every line it writes goes back to the driver.
void run_inside(const SoakSettings& settings, std::ostream& out) {
    // Empty means the firewall is in place; otherwise it holds the reason the firewall could not
    // be used.
    std::string why_not;
    // unshare moves only this process into a fresh namespace, and the workers started below
    // inherit it. When unshare fails, everything still runs, but the loss falls to the simulator.
    if (::unshare(CLONE_NEWNET) != 0) {
        // Still the namespace the caller runs in (tools/netns-run): the
        // simulated programmers are reachable, but its firewall is not ours.
        why_not = std::string("no network namespace of our own: ") + std::strerror(errno);
    } else if (!loopback_up()) {
        why_not = "loopback could not be brought up";
    } else {
        why_not = install_firewall(settings.loss_percent);
    }
    // This is always the first line written, and parse reads it into loss_by.
    out << "loss_by " << (why_not.empty() ? "firewall" : "simulator, since " + why_not) << '\n';
    // The loss is applied exactly once: by the firewall when its rules are in place, otherwise by
    // each worker's simulator at the same percentage.
    const int simulator_loss = why_not.empty() ? 0 : settings.loss_percent;

    std::vector<workers::WorkerProcess> started;
    // Every worker is started before collect_output is called, so their reply waits overlap
    // instead of adding up.
    for (int i = 0; i < settings.workers; ++i) started.push_back(start_worker(settings, i, simulator_loss));
    workers::collect_output(started);
    for (workers::WorkerProcess& worker : started) {
        const bool clean = workers::finished_cleanly(worker);
        // Each worker's block is a "worker ok" or "worker failed" header followed by its raw
        // output, and parse splits the blocks at these headers.
        out << "worker " << (clean ? "ok" : "failed") << '\n' << worker.text;
    }
    // Written last, and only when the firewall did the dropping.
    if (why_not.empty()) out << "firewall_drops " << firewall_drops() << '\n';
}

// Rebuilds the result from the lines run_inside wrote. Any line that is not a header is added to
// the current worker's text. A worker counts as failed when its header said so or its text holds
// no readable tally line; its text then goes into worker_errors.
SoakResult parse(const std::string& text) {
    SoakResult result;
    std::istringstream lines(text);
    std::string line, worker_text;
    bool in_worker = false, worker_clean = false;
    // Closes the open worker block. It is called at each new header, at the firewall_drops line
    // and after the last line, so each block is judged once.
    auto finish_worker = [&] {
        if (!in_worker) return;
        const auto tally = Tally::from_text(worker_text);
        if (tally && worker_clean) {
            result.total.merge(*tally);
        } else {
            ++result.workers_failed;
            result.worker_errors += worker_text;
        }
        worker_text.clear();
        in_worker = false;
    };
    while (std::getline(lines, line)) {
        // rfind with a start position of 0 only matches at the front, so it tests for the prefix.
        if (line.rfind("loss_by ", 0) == 0) {
            result.loss_by = line.substr(8);
        } else if (line.rfind("worker ", 0) == 0) {
            finish_worker();
            in_worker = true;
            // Only the exact line "worker ok" marks a clean worker.
            worker_clean = line == "worker ok";
        } else if (line.rfind("firewall_drops ", 0) == 0) {
            finish_worker();
            result.firewall_drops = std::stoull(line.substr(15));
        } else {
            worker_text += line + '\n';
        }
    }
    finish_worker();
    return result;
}

}  // namespace

// A forked child does the namespace work so that the caller's own process never leaves its
// namespace. The child sends its report through the pipe, and the parent parses it.
SoakResult run_soak(const SoakSettings& settings) {
    int ends[2];
    // O_CLOEXEC keeps the pipe out of the worker programs, which could otherwise hold the write
    // end open and delay end of file. Without a pipe, every worker is counted as failed.
    if (::pipe2(ends, O_CLOEXEC) != 0) return SoakResult{{}, "no pipe", 0, settings.workers, {}};
    // Flushing stdio first keeps buffered output from being written by both processes after the
    // fork.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // If fork fails, pid is negative and only the parent path runs: the read loop meets end of
    // file at once, and waitpid is skipped.
    if (pid == 0) {
        ::close(ends[0]);
        // The child gathers its whole report in memory and writes it only after every worker has
        // finished.
        std::ostringstream out;
        run_inside(settings, out);
        const std::string text = out.str();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
            // Stops on a write error instead of retrying.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    // Reading stops at end of file, which arrives only once the child exits. That works because
    // the parent has already closed its own copy of the write end.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    // Reaps the child so it does not linger after the report is read.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return parse(text);
}

std::string report(const SoakResult& result) {
    const Tally& t = result.total;
    std::ostringstream out;
    out << "loss by:            " << result.loss_by;
    if (result.loss_by == "firewall") out << " (" << result.firewall_drops << " datagrams dropped)";
    // The simulator's count can appear alongside the firewall's. It is nonzero only when the
    // simulator played the lossy link.
    if (t.simulator_lost > 0) out << " (" << t.simulator_lost << " datagrams lost)";
    out << "\nrelays:             " << t.relay_duplicated << " datagrams sent twice, " << t.relay_held
        << " held back\n"
        << "calls:              " << t.calls << " (" << t.successes << " succeeded, " << t.failed() << " failed)\n"
        << "failures by code:  ";
    if (t.failures.empty()) out << " none";
    // Structured bindings walk the map in ascending code order, giving for example " -9 x3 0 x1".
    for (const auto& [code, count] : t.failures) out << ' ' << code << " x" << count;
    out << "\nwrong successes:    " << t.wrong << "\n"
        << "commands run twice: " << t.run_again << " (" << t.answered_again << " repeats answered from memory, "
        << t.requests << " requests)\n"
        << "time-out overruns:  " << t.overruns << "\n"
        << "closest to budget:  " << (t.worst_call.empty() ? "-" : t.worst_call) << " " << t.worst_ms << " ms of "
        << t.worst_budget_ms << " ms\n";
    if (result.workers_failed > 0)
        out << "workers failed:     " << result.workers_failed << "\n" << result.worker_errors;
    // Notes from every worker, indented and already capped at k_most_notes by merge.
    for (const std::string& note : t.notes) out << "  " << note << '\n';
    return out.str();
}

}  // namespace kestrel::soak
