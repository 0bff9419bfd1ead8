// SPDX-License-Identifier: MIT
#include "run_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "postgres_run_log.h"
#include "sqlite_run_log.h"

namespace kestrel::runlog {

namespace {

// Each enum value appears once. Lookups are linear, so the order of entries does not matter.
constexpr std::array<std::pair<Result, const char*>, 7> result_texts{{
    {Result::started, "STARTED"},
    {Result::pass, "PASS"},
    {Result::fail, "FAIL"},
    {Result::error, "ERROR"},
    {Result::timeout, "TIMEOUT"},
    {Result::lost, "LOST"},
    {Result::interrupted, "INTERRUPTED"},
}};

constexpr std::array<std::pair<SerialEncoding, const char*>, 7> encoding_texts{{
    {SerialEncoding::decimal_text, "decimal"},
    {SerialEncoding::hex_text, "hex"},
    {SerialEncoding::u32_le, "u32le"},
    {SerialEncoding::u32_be, "u32be"},
    {SerialEncoding::u64_le, "u64le"},
    {SerialEncoding::u64_be, "u64be"},
    {SerialEncoding::mac48, "mac48"},
}};

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A value missing from the table yields `otherwise`: "ERROR" for results and "decimal" for
// encodings.
template <typename Enum, std::size_t size>
std::string text_of(const std::array<std::pair<Enum, const char*>, size>& table, Enum value, const char* otherwise) {
    for (const auto& [known, text] : table)
        if (known == value) return text;
    return otherwise;
}

template <typename Enum, std::size_t size>
std::optional<Enum> value_of(const std::array<std::pair<Enum, const char*>, size>& table, const std::string& text) {
    // Both sides are upper-cased, so "pass" matches PASS and "U32LE" matches u32le.
    const std::string wanted = upper(text);
    for (const auto& [value, known] : table)
        if (wanted == upper(known)) return value;
    return std::nullopt;
}

}  // namespace

bool is_postgres_url(const std::string& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string result_text(Result result) { return text_of(result_texts, result, "ERROR"); }

std::optional<Result> result_from_text(const std::string& text) { return value_of(result_texts, text); }

std::string encoding_text(SerialEncoding encoding) { return text_of(encoding_texts, encoding, "decimal"); }

std::optional<SerialEncoding> encoding_from_text(const std::string& text) { return value_of(encoding_texts, text); }

UtcMilliseconds now_utc_ms() {
    using namespace std::chrono;
    // This uses wall-clock time, which can step when the system clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

WriterIdentity this_process(const std::string& station) {
    std::array<char, 256> host{};
    // The buffer is zeroed and one byte is held back, so a truncated name stays terminated. A
    // failed call gives an empty host.
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    WriterIdentity writer;
    writer.host = host.data();
    // An empty station falls back to the host name.
    writer.station = station.empty() ? writer.host : station;
    writer.pid = getpid();
    return writer;
}

std::string default_log_location() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset. Without HOME, the path is relative to the current
    // directory.
    if (data_home && *data_home) return std::string(data_home) + "/kestrel/runs.sqlite";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/kestrel/runs.sqlite";
}

std::unique_ptr<RunLog> open_run_log(const std::string& location, const WriterIdentity& writer) {
    // An empty location is refused here, before either storage is opened.
    if (location.empty()) throw RunLogError("no run log given: name a file or a postgresql:// URL");
    if (is_postgres_url(location)) return open_postgres_run_log(location, writer);
    return open_sqlite_run_log(location, writer);
}

}  // namespace kestrel::runlog
