// SPDX-License-Identifier: MIT
#include "transport/device_information.h"

#include <charconv>
#include <optional>

namespace kestrel::transport {

namespace {

// Only single digits are padded: 7 gives "07", while 123 stays "123".
std::string two_digits(std::uint32_t value) {
    std::string text = std::to_string(value);
    if (value <= 9) text.insert(text.begin(), '0');
    return text;
}

std::string bounded(std::string_view text) { return std::string(text.substr(0, k_short_text_capacity)); }

// Integer words may carry leading blanks (programmers pad some of them) but
// nothing after the digits.
template <typename Number>
std::optional<Number> decimal(std::string_view word) {
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    // One '+' is skipped because from_chars does not accept it. Trailing characters, as in "12 "
    // or "12x", make the word fail.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    Number value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

// Walks the comma-separated words. A missing comma never moves the cursor:
// reading gives an empty word and skipping leaves the rest where it is, which
// is what makes a short reply fill its later fields from the remainder.
class WordCursor {
public:
    explicit WordCursor(std::string_view text) : rest_(text) {}

    // read() gives an empty view once no comma remains, even if text is left; rest() is how the
    // last word is reached.
    bool has_comma() const { return rest_.find(',') != std::string_view::npos; }
    std::string_view read() const {
        auto comma = rest_.find(',');
        return comma == std::string_view::npos ? std::string_view{} : rest_.substr(0, comma);
    }
    void next() {
        auto comma = rest_.find(',');
        if (comma != std::string_view::npos) rest_.remove_prefix(comma + 1);
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

std::string duration_of_word(std::string_view word) {
    auto seconds = decimal<std::uint32_t>(word);
    return seconds ? duration_text(*seconds) : std::string(k_unknown_duration);
}

}  // namespace

std::string duration_text(std::uint32_t seconds) {
    // Examples: 700000 s is 8 days, giving "01w01d"; 90061 s is 1 day and 1 hour, giving "01d01h";
    // 300 s gives "00h05m".
    const std::uint32_t days = seconds / 86400;
    const std::uint32_t hours = (seconds % 86400) / 3600;
    const std::uint32_t minutes = (seconds % 3600) / 60;
    if (days >= 8) return two_digits(days / 7) + "w" + two_digits(days % 7) + "d";
    if (days >= 1) return two_digits(days) + "d" + two_digits(hours) + "h";
    return two_digits(hours) + "h" + two_digits(minutes) + "m";
}

void parse_device_information_reply(std::string_view reply, DeviceInformation& record,
                                    const MissingFieldQuery* query) {
    // The reply is cut to 255 characters before the prefix check; a line that does not start with
    // "K&X" leaves every field untouched.
    reply = reply.substr(0, k_short_text_capacity);
    if (reply.substr(0, 3) != "K&X") return;

    // ip_address is never touched here, so a discovery record keeps its sender address.
    record.mac_address.clear();
    record.text_13.clear();
    record.text_14.clear();
    record.tail.clear();
    record.first_duration = k_unknown_duration;
    record.second_duration = k_unknown_duration;
    record.model_code = k_unknown_model_code;

    WordCursor words(reply);
    // Skips the "K&X" word.
    words.next();
    // An unreadable model code falls back to 255, which takes the non-zero path below.
    record.model_code = decimal<std::int32_t>(words.read()).value_or(k_unknown_model_code);
    words.next();
    record.device_name = bounded(words.read());
    words.next();
    record.text_4 = bounded(words.read());
    words.next();
    if (auto byte_5 = decimal<std::int64_t>(words.read())) {
        // Only the low 8 bits are kept: 300 gives 44.
        record.byte_5 = static_cast<std::uint8_t>(*byte_5 & 0xFF);
        words.next();
    } else {
        // The firmware that sends a non-number here has the remaining words
        // shifted by one; reading the same word again keeps them where they are.
        record.byte_5 = 0;
    }
    record.byte_6 = static_cast<std::uint8_t>(decimal<std::int64_t>(words.read()).value_or(0) & 0xFF);
    words.next();
    record.text_7 = bounded(words.read());
    words.next();

    // A model-0 reply ends at the revision, or even at text_8, in which case the revision is taken
    // to be "Rev. B".
    if (record.model_code == 0) {
        if (!words.has_comma()) {
            record.text_8 = bounded(words.rest());
            record.revision = "Rev. B";
        } else {
            record.text_8 = bounded(words.read());
            words.next();
            record.revision = bounded(words.has_comma() ? words.read() : words.rest());
        }
        // Each question is optional; a field with no question stays as cleared above.
        if (query != nullptr) {
            if (query->text_14) record.text_14 = bounded(query->text_14());
            if (query->mac_address) record.mac_address = bounded(query->mac_address());
            if (query->first_duration) record.first_duration = bounded(query->first_duration());
            if (query->second_duration) record.second_duration = bounded(query->second_duration());
        }
        return;
    }

    // With no comma left, everything remaining is text_8 and the later fields stay cleared.
    if (!words.has_comma()) {
        record.text_8 = bounded(words.rest());
        return;
    }
    record.text_8 = bounded(words.read());
    words.next();
    record.revision = bounded(words.read());
    words.next();
    record.mac_address = bounded(words.read());
    words.next();
    record.first_duration = duration_of_word(words.read());
    words.next();
    record.second_duration = duration_of_word(words.read());
    words.next();
    record.text_13 = bounded(words.read());
    words.next();
    record.text_14 = bounded(words.read());
    words.next();
    // Everything after the text_14 word, commas included, goes into tail.
    record.tail = bounded(words.rest());
}

}  // namespace kestrel::transport
