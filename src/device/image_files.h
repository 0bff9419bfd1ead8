// SPDX-License-Identifier: MIT
#pragma once

// What the library knows about the image files callers hand it: the last
// plain image it loaded, the last encrypted container it recognised (cached
// by path and modification time), the last summary and metadata texts, and
// the key file chosen to open containers. One instance lives in the library
// context and is used under the API lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "device/image_file.h"
#include "device/settings_document.h"

namespace kestrel::device::image {

// A text result with its code; the text is empty unless the code is k_ok.
struct TextResult {
    int code = k_ok;
    std::string text;
    bool ok() const noexcept { return code == k_ok; }
};

// The key file an encrypted container names as the one that opens it.
struct KeyFileIdentity {
    std::string unique_id;
    std::string object_name;
    std::string last_saved_file_name;
};

class ImageFiles {
public:
    // True when the file is an encrypted image container: its text holds
    // "kxsettings" and "ENCRYPTEDFILE" (any case), parses as a settings
    // document, and its file_info / encryptedfile_type is "ESAP".
    bool is_encrypted_image(const std::string& path);

    // The plain image at `path`, reloaded only when the path or its
    // modification time changed since the last load; nullptr when the file
    // is missing, is a container, or yields no image byte.
    const PlainImage* plain_image(const std::string& path);

    // The file's data bytes as they are sent to a programmer (see
    // data_line_bytes), kept until the path or its modification time changes:
    // a line stores the same file on programmer after programmer.
    // not_available when the file cannot be read.
    support::Outcome<std::span<const std::uint8_t>> transfer_data(const std::string& path);

    // k_file_missing, k_not_plain_image, k_no_metadata, what soundness()
    // finds wrong with a plain image, k_no_document, k_unreadable_container;
    // the summary document's text on success. Also
    // kept as the last summary, which a failure leaves empty.
    TextResult summary(const std::string& path);
    // The last summary read (empty before the first).
    const std::string& last_summary() const noexcept { return last_summary_; }

    // Opens a container's metadata with a key document: k_no_encryption when
    // the encryption library is missing, k_unreadable_container when the key
    // does not open it.
    using MetadataOpener = std::function<TextResult(const SettingsDocument& key, const SettingsDocument& container)>;

    // As summary(); for a container k_no_key_file when no key file is
    // chosen, else what `opener` gives (k_no_encryption without one).
    TextResult metadata(const std::string& path, const MetadataOpener& opener = {});
    const std::string& last_metadata() const noexcept { return last_metadata_; }

    // k_file_missing, k_not_settings_document, k_ok; an empty path clears the choice.
    int choose_key_file(const std::string& path);
    const std::string& chosen_key_file() const noexcept { return key_file_; }

    // Only for a file that is an encrypted image container.
    std::optional<KeyFileIdentity> key_file_identity(const std::string& path);

    // Forgets everything (library unload, tests).
    void clear();

private:
    struct Stamp {
        std::string path;
        std::int64_t modified_ns = 0;
        std::uint64_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    // Nothing unless a regular file is at the path.
    static std::optional<Stamp> stamp_of(const std::string& path);
    // The container cache: the document when the file is one.
    const SettingsDocument* container(const std::string& path);
    TextResult read_summary(const std::string& path);
    TextResult read_metadata(const std::string& path, const MetadataOpener& opener);

    std::optional<Stamp> image_stamp_;
    std::optional<PlainImage> image_;
    std::optional<Stamp> data_stamp_;
    support::Outcome<std::vector<std::uint8_t>> data_ = support::Fault::not_available;
    std::optional<Stamp> container_stamp_;
    std::optional<SettingsDocument> container_;
    std::string last_summary_;
    std::string last_metadata_;
    std::string key_file_;
};

// The container document when a file's text is an encrypted image
// container (see ImageFiles::is_encrypted_image), else nothing.
std::optional<SettingsDocument> encrypted_image_container(std::string_view content);

// Values of a summary or metadata text: k_unparsable_text when the text is
// not a settings document; an absent value reads as empty / nothing.
TextResult summary_value(std::string_view summary_text, std::string_view name);
std::optional<std::int64_t> summary_integer(std::string_view summary_text, std::string_view name);
TextResult metadata_value(std::string_view metadata_text, std::string_view name);

// "image_configuration" / "command_line_parameters" of a cfg JSON text (not
// an enveloped document); nothing when the text does not parse or lacks it.
std::optional<std::string> image_configuration_value(std::string_view cfg_json, std::string_view name);

// Decodes "image_configuration" / "script_file" (standard base64 alphabet,
// no padding) and writes it as the whole content of `output_path`. False
// when the text has no script or the file cannot be written.
bool write_script_file(std::string_view cfg_json, const std::string& output_path);

}  // namespace kestrel::device::image
