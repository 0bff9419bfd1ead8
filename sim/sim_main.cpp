// SPDX-License-Identifier: MIT
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "control.h"
#include "simulator.h"

namespace {

void write_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::cout << line << '\n';
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrel::sim;

    std::vector<ProgrammerConfig> configs;
    bool exit_on_eof = false;
    bool control = true;
    bool verbose = false;
    std::string usb_socket;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Consumes the next argument by advancing the loop's i, so an option's value is never
            // read again as an option. A missing value throws and ends parsing with exit status 2.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw SimError(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "-h" || arg == "--help") {
                std::cout << usage_text();
                return 0;
            } else if (arg == "--programmer") {
                ProgrammerConfig config;
                parse_programmer_spec(value(), config);
                configs.push_back(config);
            } else if (arg == "--serial") {
                ProgrammerConfig config;
                config.serial = true;
                parse_programmer_spec(value(), config);
                configs.push_back(config);
            } else if (arg == "--usb-socket") {
                usb_socket = value();
            } else if (arg == "--exit-on-eof") {
                exit_on_eof = true;
            } else if (arg == "--no-control") {
                control = false;
            } else if (arg == "-v" || arg == "--verbose") {
                verbose = true;
            } else {
                throw SimError("unknown option " + arg + " (see --help)");
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "kestrel-sim: " << error.what() << '\n';
        return 2;
    }

    // Signals arrive through a descriptor so that one poll covers them and
    // the control channel, and the simulator shuts down cleanly either way.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the Simulator is built, so the I/O thread it starts inherits this mask and
    // these signals reach only the signalfd.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    // With SIGPIPE ignored, writing to a peer that has gone returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Simulator simulator;
    if (verbose) simulator.set_log([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    try {
        if (!usb_socket.empty()) simulator.serve_usb(usb_socket);
        for (const ProgrammerConfig& config : configs) {
            write_lines({describe_programmer(simulator, simulator.add_programmer(config))});
        }
    } catch (const std::exception& error) {
        std::cerr << "kestrel-sim: " << error.what() << '\n';
        return 1;
    }
    // Printed only after every programmer's description line, so whoever reads standard output can
    // take it as the end of setup.
    write_lines({"ready"});

    ControlSession session(simulator);
    std::string pending;
    // With --no-control, standard input is never polled and only a signal ends the loop.
    bool stdin_open = control;
    while (!session.quit_requested()) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once stdin is closed only the signal descriptor is watched. An interrupted poll simply
        // tries again.
        const int count = poll(fds, stdin_open ? 2 : 1, -1);
        if (count < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (!stdin_open || fds[1].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        // At end of input, a last line without a newline is still handled. Without --exit-on-eof
        // the simulator keeps running until a signal arrives.
        if (got <= 0) {
            if (!pending.empty()) write_lines(session.handle(pending));
            if (exit_on_eof) break;
            stdin_open = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // Each complete line is handed over with any carriage return stripped. Lines after a quit
        // command are left unhandled.
        for (std::size_t end; !session.quit_requested() && (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            write_lines(session.handle(line));
        }
    }
    // The Simulator destructor calls stop again. That second call finds the thread already joined,
    // so it only sets the flag and pokes.
    simulator.stop();
    return 0;
}
