// SPDX-License-Identifier: MIT
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kestrelctl {

OutputOptions& output_options() {
    static OutputOptions options;
    return options;
}

void emit_json_line(const Json& object) {
    // Replacement instead of an exception: a programmer's text with bytes
    // that are not UTF-8 must still reach the script.
    std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

void emit_result(Json result, const std::string& text) {
    if (output_options().json) {
        if (!result.contains("ok")) {
            Json ordered = {{"ok", true}};
            ordered.update(result);
            result = std::move(ordered);
        }
        emit_json_line(result);
        return;
    }
    if (!text.empty()) std::cout << text << (text.back() == '\n' ? "" : "\n") << std::flush;
}

void emit_verbose(const std::string& text) {
    if (output_options().verbose) std::cerr << text << '\n';
}

int emit_error(const CliError& error) {
    std::string text = error.what();
    std::cerr << "kestrelctl: " << text << '\n';
    if (output_options().json) {
        Json detail = {{"code", nullptr}, {"text", text}, {"exit", error.exit_code()}};
        if (error.library_code()) detail["code"] = *error.library_code();
        emit_json_line(Json{{"ok", false}, {"error", detail}});
    }
    return error.exit_code();
}

bool progress_allowed() {
    const OutputOptions& options = output_options();
    return !options.json && !options.quiet && ::isatty(STDOUT_FILENO) == 1;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string hex_text(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace kestrelctl
