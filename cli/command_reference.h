// SPDX-License-Identifier: MIT
#pragma once

// The man page and the bash completion, written from the command
// definitions themselves (the CLI11 App tree: subcommands, their positional
// arguments and options, hidden ones left out), so that neither can drift
// from what kestrelctl takes. The build runs 'kestrelctl --generate-man' and
// '--generate-completion' and installs what they print.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kestrelctl {

// A roff page for section 1; `notes` are paragraphs of the description
// (global options, JSON output). The exit codes come from k_exit_meanings.
std::string man_page(const CLI::App& app, const std::string& version, const std::vector<std::string>& notes);

// A bash script that defines the completion function and registers it for
// the app's name: subcommands, their options, choices of positional
// arguments, and file names where a FILE is taken.
std::string bash_completion(const CLI::App& app);

}  // namespace kestrelctl
