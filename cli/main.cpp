// SPDX-License-Identifier: MIT
// kestrelctl: the programmer tool of the production line. Finds programmers,
// stores, compares and runs images, and reads errors, properties and
// results, with plain text for people and --json for scripts.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "output.h"

namespace {

constexpr const char* k_footer = R"(Global options go before or after the command: --json, --quiet, --verbose, --trace FILE.

Exit codes:
  0  success
  1  device error: the programmer refused, contact was lost, or a run finished with errors
  2  usage error
  3  not found: no such programmer, file or image number
  4  time-out: run --wait did not finish in time

With --json every result is one JSON object on standard output, "ok" first;
errors are {"ok":false,"error":{"code":<library code or null>,"text":...,"exit":<exit code>}}.)";

// The library writes its trace when it is closed, which for this process is at exit.
void open_trace(const std::string& path) {
    std::string file = path;
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_OPEN_TRACE, 0, 0, 0, 0, file.data(), nullptr))
        std::cerr << "kestrelctl: cannot trace into " << path << '\n';
}

void add_global_options(CLI::App& app) {
    kestrelctl::OutputOptions& options = kestrelctl::output_options();
    app.add_option_function<std::string>("--trace", open_trace,
                                         "trace the library's calls into FILE (read it with 'kestrelctl trace FILE')")
        ->type_name("FILE");
    app.add_flag("--json", options.json, "print each result as one JSON object (errors too)");
    app.add_flag("-q,--quiet", options.quiet, "no progress bars, only the result");
    app.add_flag("-v,--verbose", options.verbose, "say what is being done, on standard error");
}

// CLI11's own parse errors carry codes of their own; scripts get 2 for all.
int usage_error(CLI::App& app, const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    return kestrelctl::emit_error(kestrelctl::CliError(kestrelctl::k_exit_usage,
                                                       std::string(error.what()) + " (see --help)"));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kestrelctl: find Kestrel programmers, store, compare and run images, read errors and results."};
    app.name("kestrelctl");
    app.footer(k_footer);
    // No require_subcommand: an unknown word then reads "not expected: WORD",
    // which says more than "a subcommand is required".
    app.require_subcommand(0, 1);
    app.fallthrough();
    add_global_options(app);
    kestrelctl::Command chosen;
    kestrelctl::add_port_commands(app, chosen);
    kestrelctl::add_image_commands(app, chosen);
    kestrelctl::add_run_commands(app, chosen);
    kestrelctl::add_property_commands(app, chosen);
    kestrelctl::add_device_commands(app, chosen);
    kestrelctl::add_trace_command(app, chosen);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error);
    }
    try {
        if (!chosen) throw kestrelctl::CliError(kestrelctl::k_exit_usage, "a command is required (see --help)");
        return chosen();
    } catch (const kestrelctl::CliError& error) {
        return kestrelctl::emit_error(error);
    } catch (const std::exception& error) {
        return kestrelctl::emit_error(kestrelctl::CliError(kestrelctl::k_exit_device, error.what()));
    }
}
