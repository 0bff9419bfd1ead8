// SPDX-License-Identifier: MIT
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kestrelctl {

namespace {

// Length of the well-formed UTF-8 sequence `text` starts with, its code
// point in `code`; 0 when it starts with none (overlong forms and
// surrogates included).
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    // The lead byte fixes the length and the smallest code point that length may carry, which
    // rejects overlong forms: E2 82 AC gives 0x20AC and 3, while E0 80 80 decodes to 0 and gives
    // 0. Leads C0, C1, F5 and above and stray continuation bytes give 0 at once. The text must not
    // be empty.
    const auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() < length) return 0;
    for (std::size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at) & 0x3Fu);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string printable(std::string_view text, bool keep_newlines) {
    std::string shown;
    shown.reserve(text.size());
    char escape[8];
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, code);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text.front()));
            shown += escape;
            text.remove_prefix(1);
            continue;
        }
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        if (!control || (keep_newlines && code == '\n')) {
            shown.append(text.substr(0, length));
        } else {
            std::snprintf(escape, sizeof escape, code < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(code));
            shown += escape;
        }
        text.remove_prefix(length);
    }
    return shown;
}

// One function-local instance, so main's flags and every command read the same options.
OutputOptions& output_options() {
    static OutputOptions options;
    return options;
}

void emit_json_line(const Json& object) {
    // Replacement instead of an exception: a programmer's text with bytes
    // that are not UTF-8 must still reach the script.
    std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// A result without "ok" is rebuilt with "ok": true as its first key. One that has it keeps its own
// value and key order.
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
    // A newline is added only when the text does not already end with one.
    if (!text.empty()) std::cout << printable(text, true) << (text.back() == '\n' ? "" : "\n") << std::flush;
}

void emit_verbose(const std::string& text) {
    if (output_options().verbose) std::cerr << printable(text) << '\n';
}

// The text goes to standard error in every mode. Under --json the object also goes to standard
// output, its code null unless the library gave one.
int emit_error(const CliError& error) {
    std::string text = error.what();
    std::cerr << "kestrelctl: " << printable(text) << '\n';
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

// digits pads with zeros to at least that many, so hex_text(255, 4) is "0x00FF", while 0 means no
// padding.
std::string hex_text(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace kestrelctl
