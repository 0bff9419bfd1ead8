// SPDX-License-Identifier: MIT
// Special features that read image files on the host: the summary values,
// the metadata strings, the configuration and script an image carries, and
// what an encrypted container says about the key that opens it.
#include "sdk/image_file_features.h"

#include <cstring>
#include <string>

#include "device/image_files.h"
#include "platform/file_access.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/key_features.h"
#include "sdk/library.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace {

namespace image = device::image;
using support::concat;

namespace code {
// These are feature numbers as they arrive after the unsigned cast. The numbers between 0xA5001005
// and 0xA5001018 belong to no feature here, so they fall to the default case and give nothing.
inline constexpr std::uint32_t k_description = 0xA5001001;
inline constexpr std::uint32_t k_pseudo_crc = 0xA5001002;
inline constexpr std::uint32_t k_metadata_string = 0xA5001003;
inline constexpr std::uint32_t k_command_line = 0xA5001004;
inline constexpr std::uint32_t k_script_file = 0xA5001005;
inline constexpr std::uint32_t k_is_encrypted = 0xA5001018;
inline constexpr std::uint32_t k_key_unique_id = 0xA5001019;
inline constexpr std::uint32_t k_key_object_name = 0xA500101A;
inline constexpr std::uint32_t k_key_file_name = 0xA500101B;
}  // namespace code

// Indexed by paramValue1 - 1 in metadata_string. Entry 0 also serves as the configuration document
// that command_line and script_file read.
constexpr const char* k_metadata_names[] = {"cfg_jsonstr", "image_jsonstr", "serial_jsonstr",
                                            "create_image_settings_jsonstr", "image_crc_exclusive_jsonstr"};

// The summary of the file (or, when the caller asks for it, the one read
// last); an image that has to be converted first and any other failure
// leave different codes on handle 0.
image::TextResult read_summary(const SpecialFeatureCall& call, const std::string& path) {
    // When setFeature is set and a summary was read before, the file is not opened at all and the
    // path is ignored. An empty last summary falls through to reading the file.
    if (call.set_feature && !image_files().last_summary().empty()) return {image::k_ok, image_files().last_summary()};
    image::TextResult summary = image_files().summary(path);
    // Only a failed read leaves a code. k_no_metadata maps to needs-conversion, and every other
    // failure maps to description-unknown.
    if (!summary.ok())
        setKestrelDllLayerErrorCode(0, summary.code == image::k_no_metadata ? k_image_needs_conversion
                                                                            : k_image_description_unknown);
    return summary;
}

bool description(const SpecialFeatureCall& call) {
    // reference2 carries the image path and reference1 receives the text. If either is null, the
    // feature refuses without writing anything.
    if (!call.reference1 || !call.reference2) return false;
    const image::TextResult summary = read_summary(call, reference_text(call.reference2));
    // An empty text is stored even on failure, so the caller's buffer never keeps text from an
    // earlier call.
    store_result_text(call.reference1, summary.ok() ? image::summary_value(summary.text, "image_description").text : "");
    return summary.ok();
}

bool pseudo_crc(const SpecialFeatureCall& call) {
    if (!call.reference2) return false;
    const std::string path = reference_text(call.reference2);
    // The path is traced only when there is a destination for the value.
    if (call.reference1) KESTREL_TRACE(concat("paramReference2 points to ", path));
    const image::TextResult summary = read_summary(call, path);
    std::uint32_t value = 0;
    if (summary.ok()) {
        // A missing or unreadable "image_pseudo_crc32" gives 0, and the value is cut to its low 32
        // bits.
        value = static_cast<std::uint32_t>(image::summary_integer(summary.text, "image_pseudo_crc32").value_or(0));
        KESTREL_TRACE(concat("The returned value pointed to by paramReference1 is ", support::hex_digits(value, 8)));
    }
    // memcpy writes the value without assuming reference1 is aligned for a uint32_t. With a null
    // reference1, the summary is still read and its outcome is still returned.
    if (call.reference1) std::memcpy(call.reference1, &value, sizeof value);
    return summary.ok();
}

// One of the five metadata strings, chosen by paramValue1 (1..5).
bool metadata_string(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2) return false;
    // The buffer is cleared before the metadata is read, so every refusal after this point leaves
    // an empty text.
    store_result_text(call.reference1, "");
    const image::TextResult metadata = image_files().metadata(reference_text(call.reference2), open_container_metadata);
    if (!metadata.ok()) return false;
    // value1 is unsigned, so 0 or anything above 5 returns true with an empty text. For example,
    // value1 = 3 selects "serial_jsonstr".
    if (call.value1 >= 1 && call.value1 <= std::size(k_metadata_names))
        store_result_text(call.reference1, image::metadata_value(metadata.text, k_metadata_names[call.value1 - 1]).text);
    return true;
}

std::string configuration_of(const image::TextResult& metadata) {
    return image::metadata_value(metadata.text, k_metadata_names[0]).text;
}

bool command_line(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2) return false;
    const image::TextResult metadata = image_files().metadata(reference_text(call.reference2), open_container_metadata);
    // A configuration without "command_line_parameters" stores an empty text, yet the result still
    // reports only whether the metadata was read.
    const auto value = metadata.ok()
                           ? image::image_configuration_value(configuration_of(metadata), "command_line_parameters")
                           : std::nullopt;
    store_result_text(call.reference1, value.value_or(""));
    return metadata.ok();
}

bool script_file(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2) return false;
    const image::TextResult metadata = image_files().metadata(reference_text(call.reference2), open_container_metadata);
    if (!metadata.ok()) return false;
    // Here reference1 is read as the path of the script file to write, not as a result buffer. The
    // outcome of the write does not change the result.
    image::write_script_file(configuration_of(metadata), reference_text(call.reference1));
    return true;
}

bool is_encrypted(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2) return false;
    const std::string path = reference_text(call.reference2);
    *static_cast<std::uint8_t*>(call.reference1) = image_files().is_encrypted_image(path) ? 1 : 0;
    return platform::file_stamp(path).has_value();
}

// The member pointer chooses which identity string is returned. An empty string counts as failure
// and leaves reference1 untouched.
bool key_file_value(const SpecialFeatureCall& call, std::string image::KeyFileIdentity::*member) {
    if (!call.reference1 || !call.reference2) return false;
    const auto identity = image_files().key_file_identity(reference_text(call.reference2));
    if (!identity || (*identity).*member == "") return false;
    store_result_text(call.reference1, (*identity).*member);
    return true;
}

}  // namespace

// An empty optional means the number is not an image-file feature. true or false is the outcome of
// the feature that ran.
std::optional<bool> run_image_file_feature(const SpecialFeatureCall& call) {
    switch (call.feature) {
        case code::k_description: return description(call);
        case code::k_pseudo_crc: return pseudo_crc(call);
        case code::k_metadata_string: return metadata_string(call);
        case code::k_command_line: return command_line(call);
        case code::k_script_file: return script_file(call);
        case code::k_is_encrypted: return is_encrypted(call);
        case code::k_key_unique_id: return key_file_value(call, &image::KeyFileIdentity::unique_id);
        case code::k_key_object_name: return key_file_value(call, &image::KeyFileIdentity::object_name);
        case code::k_key_file_name: return key_file_value(call, &image::KeyFileIdentity::last_saved_file_name);
        default: return std::nullopt;
    }
}

}  // namespace kestrel::sdk
