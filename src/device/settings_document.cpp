// SPDX-License-Identifier: MIT
#include "device/settings_document.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/json_builder.h"
#include "platform/file_access.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"

namespace kestrel::device {

namespace {

using Json = nlohmann::ordered_json;

// The member every document keeps at its root; finding, reading and writing documents all go
// through it.
constexpr std::string_view k_envelope = "kxsettings";
constexpr std::string_view k_overview = "overview";
// A file must be longer than this many bytes and hold "kxsettings" within its first 16;
// parse_valid_utf8 puts the envelope first so that saved texts pass this check.
constexpr std::size_t k_sniff_length = 16;
// With the 10 ms pause, a file operation is tried up to 26 times with 25 pauses between tries,
// about 250 ms before it gives up.
constexpr int k_file_attempts = 26;
constexpr std::chrono::milliseconds k_file_retry_pause{10};
// Device documents are a few levels deep. The JSON library's serialiser and
// copy recurse per level, so a hostile reply must not be allowed to nest
// until the stack runs out.
constexpr int k_max_depth = 256;

// Only A to Z are folded; bytes beyond ASCII pass unchanged, so non-ASCII letters in names match
// only byte for byte.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// An empty text counts as blank.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Property values and documents run to 100 KB and are nearly all plain
// ASCII, which a check per character would make cost more than the rest of a
// request: the scans below look at a block of characters at once, sixteen
// where the processor has SSE2, else eight.
#if defined(__SSE2__)
constexpr std::size_t k_block_bytes = 16;

// An unaligned 16-byte load; the callers keep at + 16 within the text.
__m128i block_at(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// movemask gathers the top bit of each byte, so zero means all sixteen bytes are below 0x80.
bool block_is_ascii(const char* at) { return _mm_movemask_epi8(block_at(at)) == 0; }

// No control character, quote, backslash or byte beyond ASCII.
bool block_is_plain_json(const char* at) {
    const __m128i bytes = block_at(at);
    // As signed bytes everything from 0x80 up is negative, so one comparison
    // finds control characters and bytes beyond ASCII alike.
    __m128i unplain = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    unplain = _mm_or_si128(unplain, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
    unplain = _mm_or_si128(unplain, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    return _mm_movemask_epi8(unplain) == 0;
}
#else
constexpr std::size_t k_block_bytes = 8;
// The eight-byte fallback works on one 64-bit word: k_byte_ones repeats 0x01 in every byte and
// k_byte_highs repeats 0x80, so multiplying by k_byte_ones repeats a byte value across the word.
constexpr std::uint64_t k_byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t k_byte_highs = 0x8080808080808080ULL;

// memcpy reads the eight bytes without alignment or aliasing concerns.
std::uint64_t block_at(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

bool block_is_ascii(const char* at) { return (block_at(at) & k_byte_highs) == 0; }

bool block_is_plain_json(const char* at) {
    // Nonzero exactly when some byte of w is zero. The XOR below turns each byte equal to the
    // quote or backslash into a zero byte, so this finds them.
    const auto has_zero_byte = [](std::uint64_t w) { return ((w - k_byte_ones) & ~w & k_byte_highs) != 0; };
    const std::uint64_t w = block_at(at);
    if ((w & k_byte_highs) != 0) return false;                                     // beyond ASCII
    // For example, 0x1F + 0x60 = 0x7F leaves the top bit clear and is refused, while 0x20 + 0x60 =
    // 0x80 sets it.
    if (((w + k_byte_ones * 0x60) & k_byte_highs) != k_byte_highs) return false;  // below 0x20 (no carry: all bytes < 0x80)
    return !has_zero_byte(w ^ (k_byte_ones * '"')) && !has_zero_byte(w ^ (k_byte_ones * '\\'));
}
#endif

// Past the whole blocks of plain ASCII from `at`.
std::size_t end_of_ascii_blocks(std::string_view text, std::size_t at) {
    while (at + k_block_bytes <= text.size() && block_is_ascii(text.data() + at)) at += k_block_bytes;
    // Returns the start of the first block that holds a byte of 0x80 or more, or the start of a
    // tail shorter than a block; those bytes are left for the per-sequence check.
    return at;
}

// Programmers write their texts in whatever encoding their firmware uses; a
// stray Latin-1 "µ" must not cost the caller the whole reply, so invalid
// sequences become U+FFFD before the strict parser sees them.
std::size_t valid_utf8_sequence_length(std::string_view text, std::size_t at) {
    // Gives the length of the valid UTF-8 sequence at `at`, or 0. Leads 0x80 to 0xC1 (continuation
    // bytes and overlong two-byte forms) and 0xF5 up are refused. low and high narrow the second
    // byte: after E0 it must be A0 or more and after F0 at least 90, both against overlong forms,
    // and after F4 at most 8F, to stay within U+10FFFF. A sequence cut off by the end of the text
    // is invalid.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else return 0;
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// Each invalid byte becomes one replacement character and the scan resumes at the next byte. A
// lone 0xB5 turns into three bytes, so the output can grow to three times the input.
std::string repaired_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_sequence_length(text, at);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

// Counts brackets outside strings only, tracking escapes so that a \" inside a string does not end
// it. Unbalanced closers only lower the count, and malformed text is left to the parser. Returns
// true as soon as the 257th level opens.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > k_max_depth) return true;
        } else if (c == '}' || c == ']') --depth;
    }
    return false;
}

// One step of a dotted path: a member name (lower case) or an array index.
struct PathStep {
    // Lower-cased spelling of the step; empty for a bracketed index.
    std::string name;
    // A name of digits only gets both, so "3" can match a member named "3" or element 3 of an
    // array.
    std::optional<std::size_t> index;  // from "[n]", or a name of digits only
    bool bracketed = false;            // "[n]" never names an object member
};

// Takes digits only: an empty text, a sign, trailing characters or a value beyond size_t give
// nothing.
std::optional<std::size_t> parse_index(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The section and the name are joined with "." unless one side already brings
// a delimiter; empty steps (a leading, trailing or doubled ".") are dropped.
std::optional<std::vector<PathStep>> parse_path(std::string_view section, std::string_view name) {
    // For example, section "Keys" and name "list[2].Value" join to "Keys.list[2].Value" and give
    // the steps "keys", bracketed index 2, then "value". An unclosed "[", a stray "]" or a
    // non-numeric index makes the whole path invalid.
    std::string joined;
    joined.reserve(section.size() + name.size() + 1);
    joined.append(section).append(".").append(name);
    std::vector<PathStep> steps;
    std::string current;
    const auto flush = [&] {
        if (current.empty()) return;
        PathStep step;
        step.index = parse_index(current);
        step.name = lower_case(current);
        steps.push_back(std::move(step));
        current.clear();
    };
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const char c = joined[i];
        if (c == '.') {
            flush();
        } else if (c == '[') {
            flush();
            const std::size_t close = joined.find(']', i + 1);
            if (close == std::string::npos) return std::nullopt;
            auto index = parse_index(std::string_view(joined).substr(i + 1, close - i - 1));
            if (!index) return std::nullopt;
            PathStep step;
            step.index = index;
            step.bracketed = true;
            steps.push_back(std::move(step));
            i = close;
        } else if (c == ']') {
            return std::nullopt;
        } else {
            current.push_back(c);
        }
    }
    flush();
    return steps;
}

// The exact lower-case spelling wins over a spelling that differs in case.
template <typename Node>
auto find_member(Node& object, std::string_view lowered) -> decltype(&*object.begin()) {
    // `lowered` must already be lower case. The search takes two passes: with members "Value" and
    // "value", "value" is chosen; without an exact match, the first member that differs only in
    // case is.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() == lowered) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equal_ignoring_case(it.key(), lowered)) return &*it;
    return nullptr;
}

template <typename Node>
auto find_child(Node& node, const PathStep& step) -> decltype(&*node.begin()) {
    // Objects are searched by name and arrays by index; scalars, an index out of range and a
    // bracketed index on an object all give null.
    if (node.is_object()) return step.bracketed ? nullptr : find_member(node, step.name);
    if (node.is_array() && step.index && *step.index < node.size()) return &node[*step.index];
    return nullptr;
}

template <typename Node>
auto find_envelope(Node& root) -> decltype(&*root.begin()) {
    // The envelope is found case-insensitively, and one that is not an object is treated as
    // absent.
    if (!root.is_object()) return nullptr;
    auto* envelope = find_member(root, k_envelope);
    return envelope && envelope->is_object() ? envelope : nullptr;
}

// Paths start inside the envelope. An empty path gives null, so the envelope itself is never
// returned as a value.
const Json* find_value(const Json& root, std::string_view section, std::string_view name) {
    const Json* node = find_envelope(root);
    if (!node) return nullptr;
    auto steps = parse_path(section, name);
    if (!steps || steps->empty()) return nullptr;
    for (const PathStep& step : *steps) {
        node = find_child(*node, step);
        if (!node) return nullptr;
    }
    return node;
}

// Trims spaces, tabs, CR and LF and one leading '+', so " +42 " gives 42; "12abc", "0x10" and
// "3000000000" (beyond int32) give nothing.
std::optional<std::int32_t> integer_from_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The compact form, with no indentation and no ASCII escaping of non-ASCII characters; invalid
// UTF-8 becomes U+FFFD instead of throwing.
std::string library_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_plain_json_char(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Checks whole blocks first, then the remaining tail byte by byte; any control character, quote,
// backslash or non-ASCII byte sends the text to the library instead.
bool is_plain_json_text(std::string_view text) {
    std::size_t i = 0;
    for (; i + k_block_bytes <= text.size(); i += k_block_bytes)
        if (!block_is_plain_json(text.data() + i)) return false;
    for (; i < text.size(); ++i)
        if (!is_plain_json_char(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// A text that needs no escaping (the common case, and the one that matters:
// property values run to 100 KB) is copied whole; any other goes through the
// library's serialiser, which escapes it and replaces invalid UTF-8.
void append_string(std::string& out, const std::string& text) {
    if (is_plain_json_text(text)) {
        out.reserve(out.size() + text.size() + 2);
        out += '"';
        out += text;
        out += '"';
    } else {
        out += library_compact(Json(text));
    }
}

// The library's compact form, written without its per-character loop over
// plain texts. Nesting is bounded where documents are made.
void append_compact(std::string& out, const Json& value) {
    // Object keys take the same string path as values and keep their stored order; numbers,
    // booleans and null are written by the library.
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            append_string(out, key);
            out += ':';
            append_compact(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            append_compact(out, value[i]);
        }
        out += ']';
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else {
        out += library_compact(value);
    }
}

std::string compact(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

// Sleeps and returns true while attempts remain: attempt 24 still waits, and attempt 25 is the
// last and returns false.
bool wait_before_next_attempt(int attempt) {
    if (attempt + 1 >= k_file_attempts) return false;
    std::this_thread::sleep_for(k_file_retry_pause);
    return true;
}

// not_a_document ends the retries at once; failed is retried.
enum class ReadOutcome { document_bytes, not_a_document, failed };

ReadOutcome read_document_file(const std::string& path, std::string& content) {
    content.clear();
    platform::ReadOnlyFile file(path);
    // absent and other are final, while a directory or an unreadable path may still change and is
    // retried.
    switch (file.state()) {
        case platform::PathState::absent:
        case platform::PathState::other: return ReadOutcome::not_a_document;
        // A directory where the file should be is a writer's transient state.
        case platform::PathState::directory:
        case platform::PathState::unreadable: return ReadOutcome::failed;
        case platform::PathState::regular_file: break;
    }
    // A file of 16 bytes or less, or one over k_max_document_bytes, is rejected before any locking
    // or reading.
    if (file.size() <= k_sniff_length || file.size() > k_max_document_bytes) return ReadOutcome::not_a_document;
    // Another SDK instance working on the same document file says so with a
    // lock; a held file counts as a failed attempt and is retried.
    if (!file.try_lock(platform::LockMode::shared)) return ReadOutcome::failed;
    if (!file.read_up_to(content, k_sniff_length)) return ReadOutcome::failed;
    // Only a file whose first bytes name the envelope is read in full.
    if (content.find(k_envelope) == std::string::npos) return ReadOutcome::not_a_document;
    if (!file.read_up_to(content, std::numeric_limits<std::size_t>::max())) return ReadOutcome::failed;
    // The size is judged again on what was actually read, not on the size taken before reading.
    return content.size() > k_sniff_length ? ReadOutcome::document_bytes : ReadOutcome::not_a_document;
}

bool write_document_file_once(const std::string& path, std::string_view text, platform::FileAccess access) {
    // Held until the new file is in place, so that no other SDK instance reads
    // or writes the document in between.
    platform::ReadOnlyFile existing(path);
    // An absent file needs no lock. An existing regular or other file must take the exclusive
    // lock, and a refused lock fails this attempt so that save retries it.
    switch (existing.state()) {
        case platform::PathState::absent: break;
        case platform::PathState::directory:
        case platform::PathState::unreadable: return false;
        case platform::PathState::regular_file:
        case platform::PathState::other:
            if (!existing.try_lock(platform::LockMode::exclusive)) return false;
            break;
    }
    switch (platform::replace_file_atomically(path, text, access)) {
        case platform::ReplaceResult::replaced: return true;
        // A folder we may not create files in can still hold a file we may
        // overwrite; give up atomicity rather than the save.
        case platform::ReplaceResult::temporary_refused: return platform::write_file_in_place(path, text, access);
        case platform::ReplaceResult::failed: return false;
    }
    return false;
}

// One per thread: names for temporary documents are drawn without a lock,
// and a generator seeded once costs nothing per name.
std::mt19937& random_generator() {
    // The generator is seeded once per thread from random_device, the microsecond clock and the
    // process id, mixed through seed_seq.
    thread_local std::mt19937 generator = [] {
        std::seed_seq seed{static_cast<std::uint32_t>(std::random_device{}()),
                           static_cast<std::uint32_t>(support::absolute_microsecond_clock()),
                           static_cast<std::uint32_t>(::getpid())};
        return std::mt19937(seed);
    }();
    return generator;
}

}  // namespace

// Skips whole ASCII blocks, checks the one sequence past them, then resumes the block scan. The
// first invalid sequence gives false; an empty text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        at = end_of_ascii_blocks(text, at);
        if (at == text.size()) break;
        const std::size_t length = valid_utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Adds the local UTC offset, so the result is local wall-clock time counted in seconds; if
// localtime_r fails, the plain UTC count is returned.
std::int64_t local_seconds_since_1970() noexcept {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) return static_cast<std::int64_t>(now);
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

// Joins four parts with "-": the first three characters of the type in lower case ("Settings"
// gives "set"), then the clock's low word, a random number from 0 to 2147483646 and the local
// seconds, each written by hex_digits with width 8. Any exception gives the empty text.
std::string new_unique_id(std::string_view type) noexcept {
    try {
        std::uniform_int_distribution<std::uint32_t> random(0, 2147483646);
        return support::concat(lower_case(type.substr(0, 3)), "-",
                               support::hex_digits(support::microsecond_clock_low_word(), 8), "-",
                               support::hex_digits(random(random_generator()), 8), "-",
                               support::hex_digits(static_cast<std::uint64_t>(local_seconds_since_1970()), 8));
    } catch (...) {
        return {};
    }
}

// An empty document is {"kxsettings":{}}.
SettingsDocument::SettingsDocument() noexcept {
    try {
        root_ = Json::object();
        root_[std::string(k_envelope)] = Json::object();
    } catch (...) {
        // Left null; every reader treats that as an empty document.
    }
}

// The overview values are set in this order, which the ordered JSON keeps when written.
// lastsaveddateandtime stays 0 until typed_text stamps it. Failed sets are not checked here;
// is_valid_typed is what rejects a document that lacks these values.
SettingsDocument SettingsDocument::new_typed(std::string_view type, std::string_view object_name) noexcept {
    SettingsDocument document;
    document.set_integer(k_overview, "overviewformatversion", 1);
    document.set_text(k_overview, "uniqueid", new_unique_id(type));
    document.set_text(k_overview, "objectname", object_name);
    document.set_text(k_overview, "filetype", type);
    document.set_text(k_overview, "lastsavedfilename", "");
    document.set_integer(k_overview, "lastsaveddateandtime", 0);
    return document;
}

std::optional<SettingsDocument> SettingsDocument::parse(std::string_view text) noexcept {
    try {
        // The size limit is applied before repair, which can make the text up to three times
        // longer.
        if (text.size() > k_max_document_bytes) return std::nullopt;
        return parse_valid_utf8(repaired_utf8(text));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SettingsDocument> SettingsDocument::parse_exact(std::string_view text) noexcept {
    try {
        // Unlike parse, invalid UTF-8 refuses the text instead of being repaired; load_file reads
        // files through this.
        if (text.size() > k_max_document_bytes || !is_valid_utf8(text)) return std::nullopt;
        return parse_valid_utf8(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SettingsDocument> SettingsDocument::parse_valid_utf8(std::string_view text) {
    // Blank text and text nested deeper than k_max_depth are refused before the library parser
    // runs; a root that is not an object, or that has no object envelope, is refused after
    // parsing.
    if (is_blank(text) || nests_too_deep(text)) return std::nullopt;
    std::optional<Json> parsed = parse_ordered_json(text);
    if (!parsed) return std::nullopt;
    Json* envelope = find_envelope(*parsed);
    if (!envelope) return std::nullopt;
    // The envelope goes first whatever the sender did, so the text we write
    // back passes the 16-byte sniff. The names are distinct already.
    Json root = Json::object();
    // The envelope is re-added under the lower-case name, so {"a":1,"KXSettings":{}} becomes
    // {"kxsettings":{},"a":1}; the other members keep their order and spelling.
    append_new_member(root, std::string(k_envelope), std::move(*envelope));
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        if (&*it != envelope) append_new_member(root, it.key(), std::move(*it));
    return SettingsDocument(std::move(root));
}

std::optional<SettingsDocument> SettingsDocument::load_file(const std::string& path) noexcept {
    try {
        std::string content;
        // Only failed outcomes loop. A document's bytes are parsed exactly once, and that result
        // is final.
        for (int attempt = 0;; ++attempt) {
            const ReadOutcome outcome = read_document_file(path, content);
            if (outcome == ReadOutcome::document_bytes) return parse_exact(content);
            if (outcome == ReadOutcome::not_a_document) return std::nullopt;
            if (!wait_before_next_attempt(attempt)) return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SettingsDocument> SettingsDocument::load_typed_file(const std::string& path) noexcept {
    auto document = load_file(path);
    // A document that loads but lacks a typed overview is refused as well.
    if (document && !document->is_valid_typed()) return std::nullopt;
    return document;
}

std::int32_t SettingsDocument::get_integer(std::string_view section, std::string_view name,
                                           std::int32_t default_value) const noexcept {
    try {
        const Json* value = find_value(root_, section, name);
        if (!value) return default_value;
        // An unsigned number above INT32_MAX gives the default, and a signed one must fit int32.
        // Texts are read by integer_from_text. Floats, booleans, objects and other values give the
        // default, so 3.0 reads as the default.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                       ? static_cast<std::int32_t>(number)
                       : default_value;
        }
        if (value->is_number_integer()) {
            const auto number = value->get<std::int64_t>();
            if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
                return default_value;
            return static_cast<std::int32_t>(number);
        }
        if (value->is_string()) return integer_from_text(value->get_ref<const std::string&>()).value_or(default_value);
        return default_value;
    } catch (...) {
        return default_value;
    }
}

std::string SettingsDocument::get_text(std::string_view section, std::string_view name,
                                       std::string_view default_value) const noexcept {
    try {
        const Json* value = find_value(root_, section, name);
        // Null reads as missing. A text is returned as is and any other value as compact JSON, so
        // 42 gives "42" and true gives "true".
        if (!value || value->is_null()) return std::string(default_value);
        if (value->is_string()) return value->get<std::string>();
        return compact(*value);
    } catch (...) {
        // Copying the default can throw as well, hence the inner fallback to an empty text.
        try {
            return std::string(default_value);
        } catch (...) {
            return {};
        }
    }
}

bool SettingsDocument::contains(std::string_view section, std::string_view name) const noexcept {
    try {
        // True even for a member that holds null, which get_text reports as the default.
        return find_value(root_, section, name) != nullptr;
    } catch (...) {
        return false;
    }
}

bool SettingsDocument::set_integer(std::string_view section, std::string_view name, std::int32_t value) noexcept {
    return set_value(section, name, Json(value));
}

bool SettingsDocument::set_integer64(std::string_view section, std::string_view name, std::int64_t value) noexcept {
    // A CRC above 2^31 stays the same unsigned number for any JSON reader.
    if (value >= 0) return set_value(section, name, Json(static_cast<std::uint64_t>(value)));
    return set_value(section, name, Json(value));
}

bool SettingsDocument::set_text(std::string_view section, std::string_view name, std::string_view value) noexcept {
    try {
        // Written out, invalid UTF-8 would turn into U+FFFD: another value.
        if (!is_valid_utf8(value)) return false;
        return set_value(section, name, Json(std::string(value)));
    } catch (...) {
        return false;
    }
}

bool SettingsDocument::set_value(std::string_view section, std::string_view name, Json value) noexcept {
    try {
        // Written out, invalid UTF-8 would turn into U+FFFD: another name.
        if (!is_valid_utf8(section) || !is_valid_utf8(name)) return false;
        auto steps = parse_path(section, name);
        // The root and the envelope take two levels, so a path can have at most 254 steps.
        if (!steps || steps->empty() || static_cast<int>(steps->size()) + 2 > k_max_depth) return false;
        // A missing envelope is restored first. A root that is not an object is replaced by an
        // empty one, and an envelope member that is not an object is replaced by an empty object,
        // which discards its value.
        if (!find_envelope(root_)) {
            if (!root_.is_object()) root_ = Json::object();
            if (Json* wrong = find_member(root_, k_envelope)) *wrong = Json::object();
            else root_[std::string(k_envelope)] = Json::object();
        }
        Json* node = find_envelope(root_);
        // Each step but the last must lead to an object or an array. A missing member is created
        // as an empty object under its lower-case name, but nothing is created inside an array or
        // for a bracketed step. Objects created before a later refusal stay in the document.
        for (std::size_t i = 0; i + 1 < steps->size(); ++i) {
            const PathStep& step = (*steps)[i];
            Json* child = find_child(*node, step);
            if (!child) {
                if (!node->is_object() || step.bracketed) return false;
                child = &((*node)[step.name] = Json::object());
            } else if (!child->is_object() && !child->is_array()) {
                // Refuse rather than silently discard a value in the way.
                return false;
            }
            node = child;
        }
        const PathStep& last = steps->back();
        // An existing member or element is replaced whatever its type and keeps its stored
        // spelling; otherwise a new member is added under the lower-case name. For example, on an
        // empty document set_text("Keys", "Public", "x") gives
        // {"kxsettings":{"keys":{"public":"x"}}}.
        if (Json* existing = find_child(*node, last)) {
            *existing = std::move(value);
            return true;
        }
        if (!node->is_object() || last.bracketed) return false;
        (*node)[last.name] = std::move(value);
        return true;
    } catch (...) {
        return false;
    }
}

std::string SettingsDocument::text() const noexcept {
    std::string out;
    append_text(out);
    return out;
}

void SettingsDocument::append_text(std::string& out) const noexcept {
    const std::size_t before = out.size();
    try {
        // A document with no object envelope is written as the empty document. On an exception,
        // out is cut back to its length before the call, so a failed append adds nothing.
        if (!find_envelope(root_)) out += "{\"kxsettings\":{}}";
        else append_compact(out, root_);
    } catch (...) {
        out.resize(before);
    }
}

bool SettingsDocument::is_valid_typed() const noexcept {
    // All four overview values must be present: a nonzero format version and a non-empty uniqueid,
    // objectname and filetype.
    return get_integer(k_overview, "overviewformatversion", 0) != 0 && !get_text(k_overview, "uniqueid", "").empty() &&
           !get_text(k_overview, "objectname", "").empty() && !get_text(k_overview, "filetype", "").empty();
}

std::optional<std::string> SettingsDocument::typed_text() noexcept {
    try {
        if (!is_valid_typed()) return std::nullopt;
        // Stamps the save time into the document itself, which is why this is not const; a failed
        // stamp or an empty text gives nothing.
        if (!set_value(k_overview, "lastsaveddateandtime", Json(local_seconds_since_1970()))) return std::nullopt;
        std::string out = text();
        if (out.empty()) return std::nullopt;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

bool SettingsDocument::holds_keys() const noexcept {
    // A document holds keys when its filetype equals the image key type exactly, or when a section
    // directly inside the envelope has a value whose name starts with keyfile_asym_private_key or
    // keyfile_sym_; deeper levels are not searched.
    if (get_text("overview", "filetype", "") == k_type_image_key) return true;
    const auto* envelope = find_member(root_, k_envelope);
    if (envelope == nullptr || !envelope->is_object()) return false;
    for (const auto& [section, values] : envelope->items()) {
        if (!values.is_object()) continue;
        for (const auto& [name, value] : values.items())
            if (name.starts_with("keyfile_asym_private_key") || name.starts_with("keyfile_sym_")) return true;
    }
    return false;
}

SaveResult SettingsDocument::save(const std::string& path) const noexcept {
    try {
        const std::string out = text();
        // An empty text means serialisation failed, and nothing is written.
        if (out.empty()) return SaveResult::write_failed;
        // A document that holds keys is written with owner-only access. The write is retried like
        // a load, up to 26 attempts.
        const platform::FileAccess access = holds_keys() ? platform::FileAccess::owner_only : platform::FileAccess::usual;
        for (int attempt = 0;; ++attempt) {
            if (write_document_file_once(path, out, access)) return SaveResult::ok;
            if (!wait_before_next_attempt(attempt)) return SaveResult::write_failed;
        }
    } catch (...) {
        return SaveResult::write_failed;
    }
}

std::string document_text(const std::optional<SettingsDocument>& document) noexcept {
    // An absent document gives the empty text.
    return document ? document->text() : std::string();
}

SaveResult save_document(const std::optional<SettingsDocument>& document, const std::string& path) noexcept {
    // An absent document is reported as no_document, and the path is left untouched.
    return document ? document->save(path) : SaveResult::no_document;
}

}  // namespace kestrel::device
