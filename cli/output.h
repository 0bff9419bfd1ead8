// SPDX-License-Identifier: MIT
#pragma once

// How kestrelctl reports: a text line or one JSON object per result on
// standard output, errors as text on standard error (and as a JSON object
// on standard output with --json), and the exit codes scripts rely on.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelctl {

using Json = nlohmann::ordered_json;

enum ExitCode : int {
    k_exit_ok = 0,
    k_exit_device = 1,     // the programmer refused, contact was lost, or a run finished with errors
    k_exit_usage = 2,      // the command line was wrong
    k_exit_not_found = 3,  // no such programmer, file or image number
    k_exit_timeout = 4,    // a run did not finish in time
    k_exit_input = 5,      // an image or trace file is damaged, unreadable or not of its kind
    k_exit_log = 6,        // the run log cannot be opened or written, or a serial pool is exhausted
};

struct ExitCodeMeaning {
    int code;
    const char* meaning;
};

// What each exit code means, as --help and the man page list them.
inline constexpr ExitCodeMeaning k_exit_meanings[] = {
    {k_exit_ok, "success"},
    {k_exit_device, "device error: the programmer refused, contact was lost, an image differs, or a run finished "
                    "with errors"},
    {k_exit_usage, "usage error"},
    {k_exit_not_found, "not found: no such programmer (or none answers at that address), file, image number, "
                       "property or serial pool"},
    {k_exit_timeout, "time-out: run --wait did not finish in time"},
    {k_exit_input, "input error: an image file or trace file is damaged, unreadable or not of its kind"},
    {k_exit_log, "run log error: the run log cannot be opened or written, or the serial pool is exhausted: no run "
                 "was started (or a run's result could not be recorded)"},
};

// A failure on its way to the user: what went wrong, which exit code it
// means, and the library's error code when the library reported one.
class CliError : public std::runtime_error {
public:
    CliError(int exit_code, const std::string& text, std::optional<std::int32_t> library_code = std::nullopt)
        : std::runtime_error(text), exit_code_(exit_code), library_code_(library_code) {}
    int exit_code() const { return exit_code_; }
    std::optional<std::int32_t> library_code() const { return library_code_; }

private:
    int exit_code_;
    std::optional<std::int32_t> library_code_;
};

struct OutputOptions {
    bool json = false;
    bool quiet = false;
    bool verbose = false;
};

// Set once by main before a command runs.
OutputOptions& output_options();

// Text from a programmer, a file or the command line made safe for a
// terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become \xHH (C1 characters \u00HH). `keep_newlines` leaves line ends be,
// for results of several lines.
std::string printable(std::string_view text, bool keep_newlines = false);

// One result: the object (with "ok" added in front when it lacks one) under
// --json, else the text (nothing when it is empty), made printable().
void emit_result(Json result, const std::string& text);
// A line of detail that only --verbose shows (on standard error, so that
// standard output stays the result alone).
void emit_verbose(const std::string& text);
// The error on standard error and, under --json, {"ok":false,"error":{...}}
// on standard output; returns its exit code.
int emit_error(const CliError& error);
// One JSON line, flushed at once, for a parent process that reads lines as
// they come.
void emit_json_line(const Json& object);

// Whether a progress bar may be drawn: standard output is a terminal and
// neither --json nor --quiet asked for plain results.
bool progress_allowed();

// Hexadecimal text with the 0x prefix, for codes and addresses.
std::string hex_text(std::uint64_t value, int digits = 0);

// "2.5 s": durations in results, bars and the gang's lines.
std::string seconds_text(double seconds);

}  // namespace kestrelctl
