// SPDX-License-Identifier: MIT
#pragma once

// Every subcommand registers itself on the app. Parsing only records which
// command to run (its options filled in); main runs it afterwards, so that a
// command's failure is reported the same way whatever it is.

#include <functional>

#include <CLI/CLI.hpp>

namespace kestrelctl {

// The chosen command; it returns its exit code or throws CliError.
using Command = std::function<int()>;

void add_port_commands(CLI::App& app, Command& chosen);      // list, info
void add_image_commands(CLI::App& app, Command& chosen);     // images, add, compare, erase, format
void add_run_commands(CLI::App& app, Command& chosen);       // run, errors
void add_property_commands(CLI::App& app, Command& chosen);  // props
void add_device_commands(CLI::App& app, Command& chosen);    // dynamic, reset, display, metrics
void add_trace_command(CLI::App& app, Command& chosen);      // trace
void add_log_commands(CLI::App& app, Command& chosen);       // log, serial

// Help text shared by every PORT argument.
inline constexpr const char* k_port_help =
    "programmer: IP address, device name, ETHERNET1, USB1 or COM3 (see 'kestrelctl list')";

}  // namespace kestrelctl
