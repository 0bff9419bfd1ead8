// SPDX-License-Identifier: MIT
// trace: the library's trace file as plain lines.
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "output.h"
#include "session.h"
#include "support/trace_decoder.h"

namespace kestrelctl {

namespace {

int decode_trace(const std::string& path) {
    require_file(path, "trace file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw CliError(k_exit_not_found, "cannot open " + path);
    if (!kestrel::support::trace::looks_like_trace(file))
        throw CliError(k_exit_input, path + " is not a trace file of the library");
    // Under --json the lines are collected into one result; otherwise they
    // stream out, so a large trace needs little memory.
    const bool json = output_options().json;
    Json lines = Json::array();
    const auto sink = [&](std::string_view line) {
        if (json)
            lines.push_back(std::string(line));
        else
            std::cout << printable(line) << '\n';
    };
    if (!kestrel::support::trace::decode_stream(file, sink)) throw CliError(k_exit_input, "cannot read " + path);
    emit_result({{"command", "trace"}, {"file", path}, {"lines", lines}}, "");
    return k_exit_ok;
}

}  // namespace

void add_trace_command(CLI::App& app, Command& chosen) {
    auto path = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand(
        "trace", "Print a trace file of the library (for example KestrelControlSDK_Debug.out) as plain lines.");
    sub->add_option("FILE", *path, "trace file")->required();
    sub->callback([&chosen, path] { chosen = [path] { return decode_trace(*path); }; });
}

}  // namespace kestrelctl
