// SPDX-License-Identifier: MIT
#include "run_json.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kestrel::runlog {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Each byte becomes two lower-case hex digits, so {0x0A, 0xFF} gives "0aff". The three-char buffer
// holds the two digits and the terminator.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// A missing time becomes JSON null. Otherwise it becomes the millisecond number or its ISO-8601
// text, so to_json can give both forms from one optional.
ordered_json optional_time(const std::optional<UtcMilliseconds>& time, bool as_text) {
    if (!time) return nullptr;
    return as_text ? ordered_json(iso_utc(*time)) : ordered_json(*time);
}

// Every reader reports a bad member through this, so each message reads the same whichever reader
// found the problem.
[[noreturn]] void wrong(const std::string& name, const std::string& wanted) {
    throw RunLogError("the member \"" + name + "\" must be " + wanted);
}

// A missing member and an explicit null are treated alike, so a caller may write null to keep the
// default.
const json* member(const json& document, const std::string& name) {
    const auto found = document.find(name);
    return found == document.end() || found->is_null() ? nullptr : &*found;
}

template <typename Number>
void read_number(const json& document, const std::string& name, Number& target) {
    // Only JSON integers are taken, so 1.0 is refused. For an unsigned Number, a value the parser
    // holds as unsigned is compared with Number's maximum, and a signed value must be 0 or more.
    // For a signed Number the value must lie between Number's minimum and maximum, so 70000 fits
    // an int32 while 3000000000 is "a smaller integer". The RunLogError thrown by wrong() passes
    // through; only json exceptions are caught.
    const json* value = member(document, name);
    if (!value) return;
    if (!value->is_number_integer()) wrong(name, "an integer");
    try {
        if constexpr (std::is_unsigned_v<Number>) {
            if (value->is_number_unsigned()) {
                const auto number = value->get<std::uint64_t>();
                if (number > std::numeric_limits<Number>::max()) wrong(name, "a smaller integer");
                target = static_cast<Number>(number);
                return;
            }
            if (value->get<std::int64_t>() < 0) wrong(name, "an integer of 0 or more");
        }
        const auto number = value->get<std::int64_t>();
        if (number < static_cast<std::int64_t>(std::numeric_limits<Number>::min()) ||
            (std::is_signed_v<Number> && number > static_cast<std::int64_t>(std::numeric_limits<Number>::max())))
            wrong(name, "a smaller integer");
        target = static_cast<Number>(number);
    } catch (const json::exception&) {
        wrong(name, "an integer");
    }
}

// Only a JSON string is taken. A number such as 5 in a text member throws rather than being
// converted.
void read_text(const json& document, const std::string& name, std::string& target) {
    const json* value = member(document, name);
    if (!value) return;
    if (!value->is_string()) wrong(name, "a text");
    target = value->get<std::string>();
}

// A result named by its text; `result` is a member both a run's end and a filter carry.
Result result_named(const std::string& text) {
    // The lookup is case-insensitive, so "pass" works. An empty text, as when the member is
    // missing, matches no result and throws, which makes "result" required in a run's end.
    const auto result = result_from_text(text);
    if (!result) wrong("result", "one of STARTED, PASS, FAIL, ERROR, TIMEOUT, LOST, INTERRUPTED");
    return *result;
}

// Only true or false is taken; 0, 1 or "true" throw.
void read_flag(const json& document, const std::string& name, bool& target) {
    const json* value = member(document, name);
    if (!value) return;
    if (!value->is_boolean()) wrong(name, "true or false");
    target = value->get<bool>();
}

// A missing member yields a static empty object, so the readers that follow find nothing and leave
// defaults. The reference stays valid because it points either to that static or into the
// document.
const json& object_member(const json& document, const std::string& name) {
    static const json empty = json::object();
    const json* value = member(document, name);
    if (!value) return empty;
    if (!value->is_object()) wrong(name, "an object");
    return *value;
}

void require_object(const json& document, const std::string& what) {
    if (!document.is_object()) throw RunLogError(what + " must be a JSON object");
}

// A string must parse as one of the ISO forms parse_iso_utc takes. Any other value goes through
// read_number as int64 milliseconds, so a float or a boolean is refused.
void read_time(const json& document, const std::string& name, std::optional<UtcMilliseconds>& target) {
    const json* value = member(document, name);
    if (!value) return;
    if (value->is_string()) {
        target = parse_iso_utc(value->get<std::string>());
        if (!target) wrong(name, "milliseconds since 1970 UTC or an ISO-8601 UTC time");
        return;
    }
    UtcMilliseconds time = 0;
    read_number(document, name, time);
    target = time;
}

// This needs exactly six colon-separated groups of one or two hex digits, and %n proves nothing
// follows them. Octets are shifted in high first, so 01:02:03:04:05:06 gives 0x010203040506.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
    unsigned octets[6];
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &octets[0], &octets[1], &octets[2], &octets[3],
                    &octets[4], &octets[5], &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned octet : octets) value = value << 8 | octet;
    return value;
}

}  // namespace

std::string iso_utc(UtcMilliseconds time) {
    // Seconds are rounded toward minus infinity so that the millisecond part is always 0 to 999.
    // For -1 ms, seconds is -1 and milliseconds is 999.
    const std::time_t seconds = static_cast<std::time_t>(time / 1000 - (time % 1000 < 0 ? 1 : 0));
    const int milliseconds = static_cast<int>(time - static_cast<UtcMilliseconds>(seconds) * 1000);
    std::tm parts{};
    // gmtime_r breaks the seconds down in UTC, whatever the process's time zone.
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);
    return text;
}

std::optional<UtcMilliseconds> parse_iso_utc(const std::string& text) {
    std::tm parts{};
    int milliseconds = 0;
    int consumed = 0;
    // The date and time are tried first. A fraction after the seconds keeps its first three digits
    // and pads shorter ones, so ".5" is 500 ms and ".1234" is 123 ms. Only "Z", "+00:00" or
    // nothing may follow.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) == 6) {
        std::string rest = text.substr(static_cast<std::size_t>(consumed));
        if (rest.starts_with(".")) {
            int digits = 0;
            std::size_t at = 1;
            for (; at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at])); ++at)
                if (digits++ < 3) milliseconds = milliseconds * 10 + (rest[at] - '0');
            for (; digits < 3; ++digits) milliseconds *= 10;
            rest = rest.substr(at);
        }
        if (rest != "Z" && rest != "+00:00" && !rest.empty()) return std::nullopt;
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &consumed) !=
                   3 ||
               static_cast<std::size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0. timegm reads the parts as UTC, where
    // mktime would apply the local zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<UtcMilliseconds>(timegm(&parts)) * 1000 + milliseconds;
}

ordered_json to_json(const AllocatedSerial& serial) {
    return {{"pool", serial.pool},
            {"value", serial.value},
            {"text", serial.text},
            {"bytes", hex_bytes(serial.bytes)},
            {"target_address", serial.target_address}};
}

// ordered_json keeps members in the order written here, which is the order readers of the JSON
// see. Times appear twice, as milliseconds and as ISO text, and both "ended" members are null
// while the run is open. metrics_json is emitted as a string, not as parsed JSON.
ordered_json to_json(const RunRecord& run) {
    ordered_json errors = ordered_json::array();
    for (const ErrorEntry& error : run.errors) errors.push_back({{"code", error.code}, {"text", error.text}});
    return {{"id", run.id},
            {"station", run.station},
            {"programmer", {{"port", run.programmer.port}, {"name", run.programmer.name}, {"address", run.programmer.address}}},
            {"image",
             {{"file_name", run.image.file_name},
              {"description", run.image.description},
              {"pseudo_crc", run.image.pseudo_crc}}},
            {"image_number", run.image_number},
            {"job", run.job},
            {"serial", run.serial ? to_json(*run.serial) : ordered_json(nullptr)},
            {"serial_written", run.serial_written},
            {"started_utc_ms", run.started_utc_ms},
            {"started_utc", iso_utc(run.started_utc_ms)},
            {"ended_utc_ms", optional_time(run.ended_utc_ms, false)},
            {"ended_utc", optional_time(run.ended_utc_ms, true)},
            {"result", result_text(run.result)},
            {"errors", errors},
            {"last_error_code", run.last_error_code},
            {"last_error_address", run.last_error_address},
            {"metrics_json", run.metrics_json},
            {"interrupted_by", run.interrupted_by}};
}

ordered_json to_json(const PoolDefinition& pool) {
    return {{"name", pool.name},
            {"first", pool.first},
            {"last", pool.last},
            {"step", pool.step},
            {"encoding", encoding_text(pool.encoding)},
            {"prefix", pool.prefix},
            {"width", pool.width},
            {"mac_base", pool.mac_base},
            {"target_address", pool.target_address}};
}

ordered_json to_json(const PoolState& pool) {
    // next_value is null once the pool has handed out its last number.
    return {{"definition", to_json(pool.definition)},
            {"allocated", pool.allocated},
            {"next_value", pool.next_value ? ordered_json(*pool.next_value) : ordered_json(nullptr)},
            {"created_utc_ms", pool.created_utc_ms},
            {"created_utc", iso_utc(pool.created_utc_ms)}};
}

// A missing "programmer" or "image" object leaves those fields at their defaults. The writer
// identity is never read from the document.
RunStart run_start_from_json(const json& document) {
    require_object(document, "a run's start");
    RunStart start;
    const json& programmer = object_member(document, "programmer");
    read_text(programmer, "port", start.programmer.port);
    read_text(programmer, "name", start.programmer.name);
    read_text(programmer, "address", start.programmer.address);
    const json& image = object_member(document, "image");
    read_text(image, "file_name", start.image.file_name);
    read_text(image, "description", start.image.description);
    read_number(image, "pseudo_crc", start.image.pseudo_crc);
    read_number(document, "image_number", start.image_number);
    read_text(document, "job", start.job);
    return start;
}

RunEnd run_end_from_json(const json& document) {
    require_object(document, "a run's end");
    RunEnd end;
    std::string result;
    read_text(document, "result", result);
    end.result = result_named(result);
    // Each errors entry must be an object; a missing code or text in an entry keeps its default.
    if (const json* errors = member(document, "errors")) {
        if (!errors->is_array()) wrong("errors", "an array of {\"code\", \"text\"}");
        for (const json& entry : *errors) {
            if (!entry.is_object()) wrong("errors", "an array of {\"code\", \"text\"}");
            ErrorEntry error;
            read_number(entry, "code", error.code);
            read_text(entry, "text", error.text);
            end.errors.push_back(std::move(error));
        }
    }
    read_number(document, "last_error_code", end.last_error_code);
    read_number(document, "last_error_address", end.last_error_address);
    // A string is kept as it stands. Any other JSON value is stored as its serialized text, so
    // {"a":1} becomes the text {"a":1}.
    if (const json* metrics = member(document, "metrics_json"))
        end.metrics_json = metrics->is_string() ? metrics->get<std::string>() : metrics->dump();
    return end;
}

RunFilter run_filter_from_json(const json& document) {
    RunFilter filter;
    // A null document gives the default filter: all runs, oldest first.
    if (document.is_null()) return filter;
    require_object(document, "a filter");
    read_time(document, "since", filter.since);
    read_time(document, "until", filter.until);
    // read_text leaves the value empty when the member is missing. Presence is checked separately,
    // so an explicit "" still sets the filter while an absent member leaves it unset.
    const auto optional_text = [&](const std::string& name, std::optional<std::string>& target) {
        std::string value;
        read_text(document, name, value);
        if (member(document, name)) target = value;
    };
    optional_text("port", filter.port);
    optional_text("serial", filter.serial);
    optional_text("image", filter.image);
    optional_text("station", filter.station);
    std::optional<std::string> result;
    optional_text("result", result);
    if (result) filter.result = result_named(*result);
    read_number(document, "limit", filter.limit);
    read_number(document, "offset", filter.offset);
    read_flag(document, "newest_first", filter.newest_first);
    return filter;
}

PoolDefinition pool_definition_from_json(const json& document) {
    require_object(document, "a pool");
    PoolDefinition pool;
    read_text(document, "name", pool.name);
    read_number(document, "first", pool.first);
    read_number(document, "last", pool.last);
    read_number(document, "step", pool.step);
    // The encoding starts as the default's text. A missing member therefore keeps decimal, while a
    // present one must be a known name.
    std::string encoding = encoding_text(pool.encoding);
    read_text(document, "encoding", encoding);
    const auto parsed = encoding_from_text(encoding);
    if (!parsed) wrong("encoding", "one of decimal, hex, u32le, u32be, u64le, u64be, mac48");
    pool.encoding = *parsed;
    read_text(document, "prefix", pool.prefix);
    read_number(document, "width", pool.width);
    const json* base = member(document, "mac_base");
    // A string is parsed as aa:bb:cc:dd:ee:ff. Any other value goes to read_number, which takes
    // only integers.
    if (base && base->is_string()) {
        const auto mac = parse_mac(base->get<std::string>());
        if (!mac) wrong("mac_base", "a 48-bit number or a text aa:bb:cc:dd:ee:ff");
        pool.mac_base = *mac;
    } else {
        read_number(document, "mac_base", pool.mac_base);
    }
    read_number(document, "target_address", pool.target_address);
    return pool;
}

json parse_json_text(const std::string& text) {
    // With exceptions off, nlohmann returns a discarded value instead of throwing. The message
    // quotes at most the first 80 characters of the text.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) throw RunLogError("not a JSON document: " + text.substr(0, 80));
    return document;
}

}  // namespace kestrel::runlog
