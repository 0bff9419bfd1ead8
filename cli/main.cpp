// SPDX-License-Identifier: MIT
// kestrelctl: the programmer tool of the production line. Finds programmers,
// stores, compares and runs images, and reads errors, properties and
// results, with plain text for people and --json for scripts.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "KestrelControlSDK.h"
#include "command_reference.h"
#include "commands.h"
#include "output.h"

namespace {

constexpr const char* k_global_note =
    "Global options go before or after the command: --json, --quiet, --verbose, --trace FILE.";
constexpr const char* k_json_note = R"(With --json every result is one JSON object on standard output, "ok" first;
errors are {"ok":false,"error":{"code":<library code or null>,"text":...,"exit":<exit code>}}.
Text from a programmer or a file shows control characters and bytes that are not UTF-8 as \xHH.)";

// The man page's description: what --help's footer says, after what PORT is.
std::vector<std::string> man_notes() {
    return {"PORT names a programmer as the library's connect takes it: an IP address, a device name, ETHERNET1, "
            "USB1 or COM3 (see 'kestrelctl list'). Results go to standard output, a line or a table for people, one "
            "JSON object with --json; errors go to standard error.",
            k_global_note, k_json_note};
}

std::string footer() {
    std::string text = std::string(k_global_note) + "\n\nExit codes:\n";
    for (const kestrelctl::ExitCodeMeaning& exit : kestrelctl::k_exit_meanings)
        text += "  " + std::to_string(exit.code) + "  " + exit.meaning + "\n";
    return text + "\n" + k_json_note;
}

std::string version_text() {
    const char* library = version();
    return std::string("kestrelctl ") + KESTRELCTL_VERSION + "\nKestrelControlSDK " + (library ? library : "unknown");
}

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
    app.set_version_flag("--version", version_text, "print kestrelctl's version and the library's");
}

// The build writes the man page and the shell completion from the
// definitions themselves, so that neither can drift from the commands.
void add_generators(CLI::App& app, kestrelctl::Command& chosen) {
    app.add_flag_callback("--generate-man", [&app, &chosen] {
        chosen = [&app] {
            std::cout << kestrelctl::man_page(app, KESTRELCTL_VERSION, man_notes());
            return 0;
        };
    })->group("");
    app.add_flag_callback("--generate-completion", [&app, &chosen] {
        chosen = [&app] {
            std::cout << kestrelctl::bash_completion(app);
            return 0;
        };
    })->group("");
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
    app.footer(footer());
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
    kestrelctl::add_log_commands(app, chosen);
    add_generators(app, chosen);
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
