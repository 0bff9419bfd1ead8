// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::device {

// The largest document text read or parsed: 64 MiB, room for a key document
// of some three million members. A larger one is refused before any work.
inline constexpr std::size_t k_max_document_bytes = std::size_t{64} << 20;

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Document types that carry an "overview" block.
inline constexpr std::string_view k_type_image_key = "kximagekey";
inline constexpr std::string_view k_type_programmer_key = "kxkestrelkey";
inline constexpr std::string_view k_type_encrypted_file = "encryptedfile";

enum class SaveResult : int {
    ok = 0,
    no_document = 1,
    write_failed = 2,  // every attempt failed, e.g. the file stayed held by another process
};

// Every JSON text the SDK builds, sends, receives or stores: {"kxsettings":
// {section: {name: value}}}. Names are written in lower case and looked up
// without regard to case because programmers answer in either; members keep
// their first-written order because programmers read requests in order.
//
// A section or name may be a dotted path ("a.b", "list[2]" or "list.2") that
// reaches nested objects and arrays of documents read from elsewhere.
//
// Nothing here throws: bad text, bad files and impossible writes come back as
// "nothing", defaults or false, so a reply from a device can never unwind
// through the library.
class SettingsDocument {
public:
    // Only the envelope.
    SettingsDocument() noexcept;

    // With the "overview" block: format version 1, a fresh unique identifier,
    // the object name and the type, never saved.
    static SettingsDocument new_typed(std::string_view type, std::string_view object_name) noexcept;

    // Nothing when the text is blank, is not JSON, nests absurdly deep, is
    // longer than k_max_document_bytes, or has no top-level "kxsettings"
    // object (a bare "json_response" reply included). Time linear in the text.
    // A programmer's reply is read whatever its encoding: invalid UTF-8 shows
    // as U+FFFD.
    static std::optional<SettingsDocument> parse(std::string_view text) noexcept;
    // The same for a caller's text, which is taken exactly or not at all:
    // nothing when it is not valid UTF-8.
    static std::optional<SettingsDocument> parse_exact(std::string_view text) noexcept;

    // Nothing for a missing file or one that is not a settings document (at
    // most 16 bytes, or no "kxsettings" in its first 16), one larger than
    // k_max_document_bytes (refused before it is read) or one that is not
    // valid UTF-8. A file another process holds is retried every 10 ms, 26
    // attempts in all.
    static std::optional<SettingsDocument> load_file(const std::string& path) noexcept;
    // As load_file, and nothing unless the document is a valid typed one.
    static std::optional<SettingsDocument> load_typed_file(const std::string& path) noexcept;

    // Text values are converted; the default when absent or not a 32-bit integer.
    std::int32_t get_integer(std::string_view section, std::string_view name,
                             std::int32_t default_value) const noexcept;
    // Integers come back in decimal, nested objects and arrays as compact JSON.
    std::string get_text(std::string_view section, std::string_view name,
                         std::string_view default_value) const noexcept;
    bool contains(std::string_view section, std::string_view name) const noexcept;

    // Create the section and the name when missing, replace in place when
    // present. False when the path cannot be written (it runs through a plain
    // value, an array index that does not exist, or nests too deep).
    bool set_integer(std::string_view section, std::string_view name, std::int32_t value) noexcept;
    // Also false, and nothing changed, for a value that is not valid UTF-8.
    bool set_text(std::string_view section, std::string_view name, std::string_view value) noexcept;
    // For values that do not fit 32 bits (CRCs, sizes); read back with get_text.
    bool set_integer64(std::string_view section, std::string_view name, std::int64_t value) noexcept;

    // Compact JSON with "kxsettings" right after the opening brace, so that
    // load_file's 16-byte sniff recognises it. Invalid UTF-8 shows as U+FFFD.
    std::string text() const noexcept;
    // text() appended to `out`, for a caller that frames a long document in
    // a buffer of its own without copying it there; nothing appended when
    // text() would be empty.
    void append_text(std::string& out) const noexcept;

    bool is_valid_typed() const noexcept;
    // Nothing unless valid; otherwise stamps "lastsaveddateandtime" with now.
    std::optional<std::string> typed_text() noexcept;

    // True for an image key document, and for any document that holds a
    // private or symmetric key of a key set.
    bool holds_keys() const noexcept;

    // Writes text() to the path, retried every 10 ms up to 26 attempts while
    // the path is held or cannot be written. A document that holds keys is
    // readable and writable by its owner only.
    SaveResult save(const std::string& path) const noexcept;

    const nlohmann::ordered_json& json() const noexcept { return root_; }

private:
    explicit SettingsDocument(nlohmann::ordered_json root) noexcept : root_(std::move(root)) {}
    static std::optional<SettingsDocument> parse_valid_utf8(std::string_view text);
    bool set_value(std::string_view section, std::string_view name, nlohmann::ordered_json value) noexcept;

    nlohmann::ordered_json root_;
};

// "No document" as the callers see it: no text, nothing saved.
std::string document_text(const std::optional<SettingsDocument>& document) noexcept;
SaveResult save_document(const std::optional<SettingsDocument>& document, const std::string& path) noexcept;

// Seconds since 1970-01-01 00:00 on the local wall clock, as documents record
// their save time.
std::int64_t local_seconds_since_1970() noexcept;

// "<first three letters of the type>-<timer low word>-<random>-<time>", each
// group eight upper-case hexadecimal digits.
std::string new_unique_id(std::string_view type) noexcept;

}  // namespace kestrel::device
