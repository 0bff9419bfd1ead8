// SPDX-License-Identifier: MIT
#pragma once

// What a station is told at start: a TOML file (--config) and flags, the
// flags winning over the file.

#include <string>
#include <vector>

namespace kestrel::station {

struct StationConfig {
    std::string station;                    // the name on every run's row; the host name when empty
    std::string listen = "127.0.0.1:8080";  // ADDRESS:PORT; port 0 picks a free one
    std::string log;                        // run log file or postgresql:// URL; kestrelctl's default when empty
    std::string image_folder = ".";         // jobs' images come from here and nowhere else
    std::string token_file;                 // the Bearer token; required off loopback
    std::string kestrelctl;                 // the worker program; beside this binary when empty
    std::string state_folder;               // screens and a job's copy of its image; a private temporary one when empty
    bool discover = false;                  // the programmers discovery finds, besides the configured ones
    double screen_refresh_s = 60;           // how often an idle programmer's screen is read again; 0: never
    std::vector<std::string> programmers;   // ports, as kestrelctl takes them
};

// Reads the command line (and the file --config names). Throws
// std::runtime_error with a message for the operator; `exit_code` is set
// instead when --help or --version was asked for.
StationConfig parse_command_line(int argc, char** argv, int& exit_code);

// Splits "ADDRESS:PORT" ("[::1]:8080" too); throws std::runtime_error.
struct ListenAddress {
    std::string host;
    int port = 0;
};
ListenAddress parse_listen(const std::string& text);

// 127.0.0.0/8, ::1 and "localhost": nobody else can reach them.
bool is_loopback(const std::string& host);

}  // namespace kestrel::station
