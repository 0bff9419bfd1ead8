// SPDX-License-Identifier: MIT
#include "log_time.h"

#include <charconv>
#include <ctime>
#include <regex>

namespace kestrelctl {

namespace {

constexpr std::int64_t k_ms_per_second = 1000;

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

int field(const std::ssub_match& part) { return part.matched ? std::stoi(part.str()) : 0; }

std::optional<std::int64_t> iso_time(const std::string& text) {
    static const std::regex iso(R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?Z?)");
    std::smatch parts;
    if (!std::regex_match(text, parts, iso)) return std::nullopt;
    std::tm broken{};
    broken.tm_year = field(parts[1]) - 1900;
    broken.tm_mon = field(parts[2]) - 1;
    broken.tm_mday = field(parts[3]);
    broken.tm_hour = field(parts[4]);
    broken.tm_min = field(parts[5]);
    broken.tm_sec = field(parts[6]);
    if (broken.tm_mon > 11 || broken.tm_mday < 1 || broken.tm_mday > 31 || broken.tm_hour > 23 ||
        broken.tm_min > 59 || broken.tm_sec > 60)
        return std::nullopt;
    std::string fraction = parts[7].str();
    fraction.resize(3, '0');
    return static_cast<std::int64_t>(timegm(&broken)) * k_ms_per_second + std::stoi(fraction);
}

}  // namespace

std::optional<std::int64_t> parse_log_time(const std::string& text, std::int64_t now_utc_ms) {
    if (auto back = span_back(text, now_utc_ms)) return back;
    return iso_time(text);
}

std::string utc_text(std::int64_t utc_ms) {
    const std::time_t seconds = static_cast<std::time_t>(utc_ms / k_ms_per_second);
    std::tm broken{};
    gmtime_r(&seconds, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

}  // namespace kestrelctl
