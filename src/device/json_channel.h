// SPDX-License-Identifier: MIT
#pragma once

// The requests the library makes over the programmer's JSON channel: each is
// one blob exchange (device/blob_protocol.h) whose documents are settings
// documents. A blob error stops the request; nothing is parsed then, and the
// caller gets its empty result.
//
// Each acts on the link it is given, under the API lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/link_protocol.h"

#include "device/blob_protocol.h"

namespace kestrel::device::json {

// ---- properties ----

// The value as the programmer sent it (plain text). Empty on any failure, and
// without traffic when the trimmed name is empty.
std::string property_value(link::Link& link, std::int32_t resource, std::string_view category, std::string_view name);
// True when the programmer accepted the value (its two-word answer is 0xFFFFFFFF).
bool set_property_value(link::Link& link, std::int32_t resource, std::string_view category, std::string_view name,
                        std::string_view value);
// The "property_name" list text of the reply; empty on any failure.
std::string property_list(link::Link& link, std::int32_t resource, std::string_view category);

// The programmer's own text for one of its (positive) error codes; empty on any failure.
std::string error_description(link::Link& link, std::uint32_t code);

// ---- JSON command with response check ----

inline constexpr int k_command_ok = 0;
inline constexpr int k_command_failed = 1;

struct CommandResult {
    // 0 on success; the reply's "errorcode" (1 when it has none); 1 when the
    // reply names another command (compared case-sensitively), does not parse
    // or never came (the reply text is then empty).
    int result = k_command_failed;
    std::string reply;
};

// {"kxsettings": {"json_cmd": {"command": command, <values in order>...}}}
struct CommandValue {
    std::string name;
    std::variant<std::string, std::int32_t> value;
};
std::string command_request_text(std::string_view command, const std::vector<CommandValue>& values);

// Sends the request text and checks the reply against `expected_command`.
CommandResult json_command(link::Link& link, std::string_view request_text, std::string_view expected_command);
// The request comes from a settings document file, re-serialised; nothing is
// sent (result 1) when the file is missing or does not parse.
CommandResult json_command_from_file(link::Link& link, const std::string& path, std::string_view expected_command);
// The check alone, on a reply text.
int check_response(std::string_view reply_text, std::string_view expected_command);

// The document text travels base64-encoded (standard alphabet, no padding) with its encoded length.
CommandResult add_object(link::Link& link, std::string_view document_text);
CommandResult delete_object(link::Link& link, std::string_view unique_id);
CommandResult list_objects(link::Link& link, std::string_view file_type);

// ---- the other documents of the channel ----

inline constexpr int k_unusable_image_list = 35;

struct ImageList {
    int result = blob::k_failed;  // 0, a blob error, or k_unusable_image_list
    std::vector<std::string> internal;
    std::vector<std::string> external;
};
ImageList image_list(link::Link& link);

struct MemorySizes {
    std::uint64_t internal_kb = 0;  // the programmer reports its memory in KB
    std::uint64_t external_kb = 0;
};
std::optional<MemorySizes> memory_sizes(link::Link& link);

// "image_size" of the image information document, in bytes.
std::optional<std::uint64_t> image_size(link::Link& link, std::string_view image_identifier);

// The image's unique identifier; "NONE" when the programmer has none, empty on failure.
std::string image_unique_id(link::Link& link, std::uint8_t image_number);

// The raw reply texts of the documents that their own units interpret.
blob::Received execution_timing_text(link::Link& link);
blob::Received special_feature_data(link::Link& link);
blob::Received fatal_error_queue_text(link::Link& link);

}  // namespace kestrel::device::json
