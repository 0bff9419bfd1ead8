// SPDX-License-Identifier: MIT
#include "log_time.h"

#include <regex>

#include "runlog/run_json.h"

namespace kestrelctl {

namespace {

constexpr std::int64_t k_ms_per_second = 1000;

// The whole text must be 1 to 9 digits and one unit letter, and s keeps the default of one second.
// For example, "30m" subtracts 30 × 60 × 1000 = 1,800,000 ms from now.
std::optional<std::int64_t> span_back(const std::string& text, std::int64_t now_utc_ms) {
    static const std::regex span(R"((\d{1,9})([smhdw]))");
    std::smatch parts;
    if (!std::regex_match(text, parts, span)) return std::nullopt;
    std::int64_t seconds_per_unit = 1;
    switch (parts[2].str()[0]) {
        case 'm': seconds_per_unit = 60; break;
        case 'h': seconds_per_unit = 3600; break;
        case 'd': seconds_per_unit = 86400; break;
        case 'w': seconds_per_unit = 7 * 86400; break;
        default: break;
    }
    return now_utc_ms - std::stoll(parts[1].str()) * seconds_per_unit * k_ms_per_second;
}

// People type "2026-12-14 10:30"; the log's parser wants "2026-12-14T10:30:00".
std::string as_iso(std::string text) {
    // The space becomes T first, so the pattern adds seconds only to a time given to the minute.
    // "2026-12-14 10:30Z" becomes "2026-12-14T10:30:00Z", and a bare date passes unchanged.
    static const std::regex minutes(R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}Z?)");
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    if (std::regex_match(text, minutes)) text.insert(16, ":00");
    return text;
}

}  // namespace

// A span is tried first, and any other text goes to the log's own ISO parser.
std::optional<std::int64_t> parse_log_time(const std::string& text, std::int64_t now_utc_ms) {
    if (auto back = span_back(text, now_utc_ms)) return back;
    return kestrel::runlog::parse_iso_utc(as_iso(text));
}

// Keeps the first 19 characters, the date and time to the second, with a space in place of the T.
std::string utc_text(std::int64_t utc_ms) {
    std::string text = kestrel::runlog::iso_utc(utc_ms).substr(0, 19);
    text[10] = ' ';
    return text;
}

}  // namespace kestrelctl
