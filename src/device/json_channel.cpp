// SPDX-License-Identifier: MIT
// JSON requests over the blob protocol. Requests are settings documents with
// one section named after the operation; the programmer reads their values in
// order, so they are written in the order it expects.
#include "device/json_channel.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "device/command_wire.h"
#include "device/settings_document.h"
#include "link/link_protocol.h"
#include "support/base64.h"
#include "support/text_format.h"

namespace kestrel::device::json {

namespace {

// Each request writes its values under one of these sections. The reply readers below look in the
// same section name.
constexpr std::string_view k_get_section = "sap_get_property_value";
constexpr std::string_view k_set_section = "sap_set_property_value";
constexpr std::string_view k_list_section = "sap_get_property_list";
constexpr std::string_view k_description_section = "sap_get_description_of_error_code";
constexpr std::string_view k_command_section = "json_cmd";
constexpr std::string_view k_response_section = "json_response";
// The two-word answer to a set request counts as accepted only when it is all ones.
constexpr std::uint32_t k_accepted = 0xFFFFFFFF;
// Room enough in a set request's buffer for all but the value, so it grows at most once.
constexpr std::size_t k_set_request_room = 512;

// Resource and category, trimmed, come first in every property request. Callers add the property
// fields after them.
SettingsDocument property_request(std::string_view section, std::int32_t resource, std::string_view category) {
    SettingsDocument request;
    request.set_integer(section, "resource_or_image_id", resource);
    request.set_text(section, "category_name", support::trimmed(category));
    return request;
}

// The reply as a document; nothing when the exchange failed or the text does not parse.
std::optional<SettingsDocument> document_reply(link::Link& link, std::uint8_t command, std::string_view payload) {
    // A failed exchange and unparsable text both give nothing, so callers cannot tell the two
    // apart.
    const blob::Received reply = blob::exchange(link, command, payload);
    if (reply.result != blob::k_ok) return std::nullopt;
    return SettingsDocument::parse(reply.text);
}

// Gives nothing for a missing document or name. It also gives nothing for text that is not wholly
// a decimal number: "", "-1", "12 " and values above 2^64−1 all fail, because from_chars reports
// an error or stops early.
std::optional<std::uint64_t> unsigned_value(const std::optional<SettingsDocument>& document,
                                            std::string_view section, std::string_view name) {
    if (!document || !document->contains(section, name)) return std::nullopt;
    const std::string text = document->get_text(section, name, "");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool read_image_section(const SettingsDocument& document, std::string_view section, std::vector<std::string>& ids) {
    // A missing NUM_IMAGES counts as 0, which means an empty list; a negative count fails.
    const std::int32_t count = document.get_integer(section, "NUM_IMAGES", 0);
    if (count < 0) return false;
    for (std::int32_t n = 1; n <= count; ++n) {
        const std::string name = "IMAGE_" + std::to_string(n);
        // A missing entry, or one that reads NONE, fails the whole section. Ids read before it
        // stay appended to `ids`.
        if (!document.contains(section, name)) return false;
        std::string id = document.get_text(section, name, "NONE");
        if (id == "NONE") return false;
        ids.push_back(std::move(id));
    }
    return true;
}

}  // namespace

std::string property_value(link::Link& link, std::int32_t resource, std::string_view category, std::string_view name) {
    const std::string_view property = support::trimmed(name);
    // A blank name sends nothing and gives an empty string.
    if (property.empty()) return {};
    SettingsDocument request = property_request(k_get_section, resource, category);
    request.set_text(k_get_section, "property_name", property);
    blob::Received reply = blob::exchange(link, blob::code::k_get_property, request.text());
    // The reply comes back as raw text, not parsed. A failed exchange also gives an empty string,
    // the same as an empty value.
    if (reply.result != blob::k_ok) return {};
    return std::move(reply.text);
}

bool set_property_value(link::Link& link, std::int32_t resource, std::string_view category, std::string_view name,
                        std::string_view value) {
    SettingsDocument request = property_request(k_set_section, resource, category);
    // Unlike property_value, a blank name is still sent.
    request.set_text(k_set_section, "property_name", support::trimmed(name));
    request.set_text(k_set_section, "property_value", support::trimmed(value));
    // The value runs to 100 KB: the document goes straight into the buffer that is sent.
    std::string buffer = blob::start_buffer();
    buffer.reserve(value.size() + k_set_request_room);
    // The document is appended after what start_buffer wrote. finish_buffer must see the complete
    // document, and only a finished buffer is sent.
    request.append_text(buffer);
    // If either step fails the answer is false, and no answer words are read.
    if (!blob::finish_buffer(buffer, blob::code::k_set_property) || blob::send_buffer(link, buffer) != blob::k_ok)
        return false;
    // This one answers at once with two words instead of a reply to fetch.
    return commands::wire::long_reply(link) == k_accepted;
}

std::string property_list(link::Link& link, std::int32_t resource, std::string_view category) {
    const SettingsDocument request = property_request(k_list_section, resource, category);
    const auto reply = document_reply(link, blob::code::k_property_list, request.text());
    // A failed exchange, unparsable text or a missing property_name gives an empty string.
    return reply ? reply->get_text(k_list_section, "property_name", "") : std::string();
}

std::string error_description(link::Link& link, std::uint32_t code) {
    // The code goes most significant byte first, so 0x12345678 is sent as 12 34 56 78.
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
                                    static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    const blob::Received reply = blob::exchange(link, blob::code::k_error_description, payload);
    if (reply.result != blob::k_ok) return {};
    const auto document = SettingsDocument::parse(reply.text);
    // Reply text that does not parse gives an empty string, as does a reply with no
    // error_description.
    return document ? document->get_text(k_description_section, "error_description", "") : std::string();
}

std::string command_request_text(std::string_view command, const std::vector<CommandValue>& values) {
    SettingsDocument request;
    // The command goes first, then the values in the caller's order. Text values are written as
    // text, the others as int32 integers.
    request.set_text(k_command_section, "command", command);
    for (const CommandValue& value : values) {
        if (const auto* text = std::get_if<std::string>(&value.value))
            request.set_text(k_command_section, value.name, *text);
        else
            request.set_integer(k_command_section, value.name, std::get<std::int32_t>(value.value));
    }
    return request.text();
}

int check_response(std::string_view reply_text, std::string_view expected_command) {
    const auto document = SettingsDocument::parse(reply_text);
    // No document or no command in the reply gives k_command_failed.
    if (!document || !document->contains(k_response_section, "command")) return k_command_failed;
    // Names match in any case, but the command's value must be exactly ours.
    if (document->get_text(k_response_section, "command", "") != expected_command) return k_command_failed;
    // A matching reply that has no errorcode still gives k_command_failed.
    return document->get_integer(k_response_section, "errorcode", k_command_failed);
}

CommandResult json_command(link::Link& link, std::string_view request_text, std::string_view expected_command) {
    blob::Received reply = blob::exchange(link, blob::code::k_json_command, request_text);
    // A failed exchange or unparsable reply gives the default result. A reply naming another
    // command still returns its text, with k_command_failed.
    if (reply.result != blob::k_ok || !SettingsDocument::parse(reply.text)) return {};
    const int result = check_response(reply.text, expected_command);
    return {result, std::move(reply.text)};
}

CommandResult json_command_from_file(link::Link& link, const std::string& path, std::string_view expected_command) {
    const auto document = SettingsDocument::load_file(path);
    // A file that does not load gives the default result, and nothing is sent.
    if (!document) return {};
    return json_command(link, document->text(), expected_command);
}

CommandResult add_object(link::Link& link, std::string_view document_text) {
    constexpr std::string_view k_command = "add_object";
    std::string encoded = support::base64_unpadded(document_text);
    // filesize is the encoded length, capped at INT32_MAX so that the cast cannot wrap. For
    // example, a 10-byte document encodes to 14 unpadded characters, so filesize is 14.
    const auto size = static_cast<std::int32_t>(std::min<std::size_t>(encoded.size(), INT32_MAX));
    // filesize is written before file in the request.
    return json_command(link, command_request_text(k_command, {{"filesize", size}, {"file", std::move(encoded)}}),
                        k_command);
}

CommandResult delete_object(link::Link& link, std::string_view unique_id) {
    constexpr std::string_view k_command = "delete_object";
    return json_command(link, command_request_text(k_command, {{"uniqueid", std::string(unique_id)}}), k_command);
}

CommandResult list_objects(link::Link& link, std::string_view file_type) {
    constexpr std::string_view k_command = "get_list_of_objects";
    return json_command(link, command_request_text(k_command, {{"filetype", std::string(file_type)}}), k_command);
}

ImageList image_list(link::Link& link) {
    const blob::Received reply = blob::exchange(link, blob::code::k_image_list, std::string_view());
    ImageList list;
    // A failed exchange passes its own result on, with both lists empty.
    if (reply.result != blob::k_ok) {
        list.result = reply.result;
        return list;
    }
    const auto document = SettingsDocument::parse(reply.text);
    if (!document || !read_image_section(*document, "INTERNAL", list.internal) ||
        !read_image_section(*document, "EXTERNAL", list.external)) {
        // Any bad section gives k_unusable_image_list with both lists empty, even when INTERNAL
        // was already read.
        return ImageList{k_unusable_image_list, {}, {}};
    }
    list.result = blob::k_ok;
    return list;
}

std::optional<MemorySizes> memory_sizes(link::Link& link) {
    // unsigned_value accepts an empty optional, so a failed exchange simply leads to nothing here.
    const auto document = document_reply(link, blob::code::k_memory_information, {});
    const auto internal = unsigned_value(document, "MEMORY_INFO", "INTERNAL_MEMORY_SIZE");
    const auto external = unsigned_value(document, "MEMORY_INFO", "EXTERNAL_MEMORY_SIZE");
    // Both sizes must be plain decimal numbers; if either is missing or bad, the answer is
    // nothing.
    if (!internal || !external) return std::nullopt;
    return MemorySizes{*internal, *external};
}

std::optional<std::uint64_t> image_size(link::Link& link, std::string_view image_identifier) {
    // The identifier itself is sent as the payload text.
    const auto document = document_reply(link, blob::code::k_image_information, image_identifier);
    return unsigned_value(document, "IMAGE_INFORMATION_BLOCK", "image_size");
}

std::string image_unique_id(link::Link& link, std::uint8_t image_number) {
    const std::uint8_t payload[] = {image_number};
    const blob::Received reply = blob::exchange(link, blob::code::k_image_unique_id, payload);
    if (reply.result != blob::k_ok) return {};
    const auto document = SettingsDocument::parse(reply.text);
    if (!document) return {};
    // A missing IMAGE_UNIQUE_ID gives "NONE", while a failed exchange or unparsable reply gives an
    // empty string.
    return document->get_text("IMAGE_UNIQUE_ID_FROM_UFKESTREL", "IMAGE_UNIQUE_ID", "NONE");
}

// These three return the exchange's result and raw text without parsing them.
blob::Received execution_timing_text(link::Link& link) { return blob::exchange(link, blob::code::k_execution_timing, std::string_view()); }
blob::Received special_feature_data(link::Link& link) { return blob::exchange(link, blob::code::k_special_feature_data, std::string_view()); }
blob::Received fatal_error_queue_text(link::Link& link) { return blob::exchange(link, blob::code::k_fatal_error_queue, std::string_view()); }

}  // namespace kestrel::device::json
