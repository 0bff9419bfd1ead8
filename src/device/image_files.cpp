// SPDX-License-Identifier: MIT
#include "device/image_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/file_access.h"
#include "support/base64.h"
#include "support/text_format.h"

namespace kestrel::device::image {

namespace {

// The section names that summary_value and metadata_value read from; they must match the sections
// the summary and metadata documents are written with.
constexpr std::string_view k_summary_section = "image_summary";
constexpr std::string_view k_metadata_section = "image_metadata_information";
// Compared with file_info / encryptedfile_type only after that value is trimmed and upper-cased,
// so " esap " also marks a container.
constexpr std::string_view k_container_type = "ESAP";
// A cfg text is a handful of levels deep; anything deeper is dropped while
// parsing so no later walk over it recurses without bound.
constexpr int k_max_cfg_depth = 64;

// An empty path is refused without asking the file system, and the error_code overload turns a
// file system error into "missing" instead of an exception.
bool exists(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

// Folds only the ASCII letters A..Z; every other byte, UTF-8 included, is left as it is, so the
// result does not depend on the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower_word` must already be lower case: "KxSettings" in the text
// matches "kxsettings", but a word holding an upper-case letter never matches.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
    const auto found = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                                   [](char a, char b) { return lower_ascii(a) == b; });
    return found != text.end();
}


// Turns an empty document into k_no_document, so a caller never gets k_ok with an empty text.
TextResult document_result(std::string text) {
    if (text.empty()) return {k_no_document, {}};
    return {k_ok, std::move(text)};
}

// A container keeps its summary in base64 under content_info / content_summary. A missing value
// reads as empty, and both a failed decode and an empty result give k_unreadable_container.
TextResult container_summary(const SettingsDocument& container) {
    const auto summary = support::base64_decoded(container.get_text("content_info", "content_summary", ""));
    if (!summary || summary->empty()) return {k_unreadable_container, {}};
    return {k_ok, *summary};
}

// Only a text that does not parse fails. A section or name that is absent gives k_ok with an empty
// text.
TextResult section_value(std::string_view text, std::string_view section, std::string_view name) {
    const auto document = SettingsDocument::parse(text);
    if (!document) return {k_unparsable_text, {}};
    return {k_ok, document->get_text(section, name, "")};
}

// The whole text must be one decimal number. from_chars takes a leading '-' but no '+' and no
// spaces, and rejects values outside int64. "4294967295" gives 4294967295; "12a" and "" give
// nothing.
std::optional<std::int64_t> integer_from_text(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The callback drops any element nested deeper than k_max_cfg_depth. With allow_exceptions off, a
// syntax error yields a discarded value instead of a throw, and the catch still turns anything
// else the parser throws into nothing.
std::optional<nlohmann::json> parsed_cfg(std::string_view text) {
    try {
        const auto shallow_enough = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            return depth <= k_max_cfg_depth;
        };
        nlohmann::json parsed = nlohmann::json::parse(text, shallow_enough, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<SettingsDocument> encrypted_image_container(std::string_view content) {
    // The two substring tests are a cheap filter that keeps most plain image files from being
    // parsed as settings documents.
    if (!contains_ignoring_case(content, "kxsettings") || !contains_ignoring_case(content, "encryptedfile"))
        return std::nullopt;
    auto document = SettingsDocument::parse(content);
    if (!document) return std::nullopt;
    const std::string type = document->get_text("file_info", "encryptedfile_type", "");
    if (support::upper_case(support::trimmed(type)) != k_container_type) return std::nullopt;
    return document;
}

// The path is part of the stamp, so a different file with the same time and size is still a cache
// miss.
std::optional<ImageFiles::Stamp> ImageFiles::stamp_of(const std::string& path) {
    const auto file = platform::file_stamp(path);
    if (!file) return std::nullopt;
    return Stamp{path, file->modified_ns, file->size};
}

const SettingsDocument* ImageFiles::container(const std::string& path) {
    const auto stamp = stamp_of(path);
    // A missing file empties the cache, so a container that appears again at the path is read
    // afresh.
    if (!stamp) {
        container_stamp_.reset();
        container_.reset();
        return nullptr;
    }
    // A file that is not a container is cached too (container_ empty, stamp kept), so repeated
    // checks of a plain image do not re-read it until it changes.
    if (stamp != container_stamp_) {
        const auto content = platform::read_whole_file(path);
        container_ = content ? encrypted_image_container(*content) : std::nullopt;
        // A read that failed proves nothing about the next one.
        container_stamp_ = content ? stamp : std::nullopt;
    }
    // The pointer stays valid only until a call replaces container_.
    return container_ ? &*container_ : nullptr;
}

bool ImageFiles::is_encrypted_image(const std::string& path) { return container(path) != nullptr; }

// A file that fails to load leaves the current image as it was.
const PlainImage* ImageFiles::plain_image(const std::string& path) {
    const auto stamp = stamp_of(path);
    if (!stamp) return nullptr;
    // The cache hit comes before the container test, so a cached image is returned without reading
    // the file again.
    if (image_ && stamp == image_stamp_) return &*image_;
    // A container is never decoded as data lines.
    if (container(path)) return nullptr;
    auto loaded = PlainImage::load(path);
    // The failed load records no stamp, so every later call tries the file again.
    if (!loaded) return nullptr;
    image_ = std::move(loaded);
    image_stamp_ = stamp;
    return &*image_;
}

support::Outcome<std::span<const std::uint8_t>> ImageFiles::transfer_data(const std::string& path) {
    const auto stamp = stamp_of(path);
    if (!stamp) return support::Fault::not_available;
    // A malformed result is cached with the stamp as well, so a bad file is not re-parsed until it
    // changes. The returned span points into data_ and lasts until the next refresh.
    if (stamp != data_stamp_) {
        const auto text = platform::read_whole_file(path);
        data_ = text ? data_line_bytes(*text) : support::Outcome<std::vector<std::uint8_t>>(support::Fault::not_available);
        // A read that failed proves nothing about the next one.
        data_stamp_ = text ? stamp : std::nullopt;
    }
    if (!data_) return data_.fault();
    return std::span<const std::uint8_t>(*data_);
}

TextResult ImageFiles::read_summary(const std::string& path) {
    if (!exists(path)) return {k_file_missing, {}};
    // The container test comes first, because a container is no plain image and carries its own
    // summary.
    if (const SettingsDocument* found = container(path)) return container_summary(*found);
    const PlainImage* image = plain_image(path);
    if (!image) return {k_not_plain_image, {}};
    const auto summary = summarize(*image);
    // summarize runs before soundness, so an image without a metadata offset gives k_no_metadata
    // even when it is also damaged.
    if (!summary) return {k_no_metadata, {}};
    if (const int damage = soundness(*image); damage != k_ok) return {damage, {}};
    return document_result(summary_document_text(*summary));
}

TextResult ImageFiles::summary(const std::string& path) {
    TextResult result = read_summary(path);
    // Stored even on failure, when the text is empty, so a failed read clears the last summary.
    last_summary_ = result.text;
    return result;
}

TextResult ImageFiles::read_metadata(const std::string& path, const MetadataOpener& opener) {
    if (!exists(path)) return {k_file_missing, {}};
    if (const SettingsDocument* found = container(path)) {
        // The key file test comes before the opener test, so with no key file chosen the result is
        // k_no_key_file even when no encryption library exists.
        if (key_file_.empty()) return {k_no_key_file, {}};
        if (!opener) return {k_no_encryption, {}};
        // The key file is loaded on every call, so one that was changed or removed after it was
        // chosen gives k_unreadable_container.
        const auto key = SettingsDocument::load_file(key_file_);
        if (!key) return {k_unreadable_container, {}};
        return opener(*key, *found);
    }
    const PlainImage* image = plain_image(path);
    if (!image) return {k_not_plain_image, {}};
    const auto strings = metadata_strings(*image);
    if (!strings) return {k_no_metadata, {}};
    if (const int damage = soundness(*image); damage != k_ok) return {damage, {}};
    return document_result(metadata_document_text(*strings));
}

TextResult ImageFiles::metadata(const std::string& path, const MetadataOpener& opener) {
    TextResult result = read_metadata(path, opener);
    last_metadata_ = result.text;
    return result;
}

// A path that fails either check leaves the earlier choice as it was.
int ImageFiles::choose_key_file(const std::string& path) {
    if (path.empty()) {
        key_file_.clear();
        return k_ok;
    }
    if (!exists(path)) return k_file_missing;
    if (!SettingsDocument::load_file(path)) return k_not_settings_document;
    key_file_ = path;
    return k_ok;
}

std::optional<KeyFileIdentity> ImageFiles::key_file_identity(const std::string& path) {
    const SettingsDocument* found = container(path);
    if (!found) return std::nullopt;
    // Fields the container lacks read as empty strings.
    return KeyFileIdentity{found->get_text("encryption_info", "kxkeyfile_uniqueid", ""),
                           found->get_text("encryption_info", "kxkeyfile_objectname", ""),
                           found->get_text("encryption_info", "kxkeyfile_lastsavedfilename", "")};
}

// Replacing the instance with a new one resets every cache, stamp, last text and the key file
// together.
void ImageFiles::clear() { *this = ImageFiles(); }

TextResult summary_value(std::string_view summary_text, std::string_view name) {
    return section_value(summary_text, k_summary_section, name);
}

std::optional<std::int64_t> summary_integer(std::string_view summary_text, std::string_view name) {
    const auto document = SettingsDocument::parse(summary_text);
    // Unlike summary_value, an absent name gives nothing instead of an empty value, and the value
    // is trimmed before it is converted.
    if (!document || !document->contains(k_summary_section, name)) return std::nullopt;
    // get_integer stops at 32 bits; CRCs need all of them, so read the decimal text.
    return integer_from_text(support::trimmed(document->get_text(k_summary_section, name, "")));
}

TextResult metadata_value(std::string_view metadata_text, std::string_view name) {
    return section_value(metadata_text, k_metadata_section, name);
}

std::optional<std::string> image_configuration_value(std::string_view cfg_json, std::string_view name) {
    try {
        const auto cfg = parsed_cfg(cfg_json);
        if (!cfg || !cfg->is_object()) return std::nullopt;
        const auto configuration = cfg->find("image_configuration");
        if (configuration == cfg->end() || !configuration->is_object()) return std::nullopt;
        const auto value = configuration->find(std::string(name));
        if (value == configuration->end() || value->is_null()) return std::nullopt;
        // A string value comes back unquoted. Any other value comes back as compact JSON text: 5
        // gives "5", true gives "true", {"a":1} gives {"a":1}. When dumped, invalid UTF-8 is
        // replaced instead of throwing.
        if (value->is_string()) return value->get<std::string>();
        return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return std::nullopt;
    }
}

// False when the cfg has no script_file, the value does not decode, or the write fails.
bool write_script_file(std::string_view cfg_json, const std::string& output_path) {
    const auto encoded = image_configuration_value(cfg_json, "script_file");
    if (!encoded) return false;
    const auto script = support::base64_decoded(*encoded);
    return script && platform::write_file_in_place(output_path, *script);
}

}  // namespace kestrel::device::image
