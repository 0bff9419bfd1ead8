// SPDX-License-Identifier: MIT
// Properties, error descriptions and the programmer's own debug log, as the
// JSON channel reaches them. The debug category is not stored: it is a window
// onto the log, which the host writes to, reads and clears.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "json_channel.h"

namespace kestrel::sim {

namespace {

using Json = nlohmann::ordered_json;

// Request codes answered on the JSON channel; answer_property_request dispatches on these and
// gives no answer for any other code.
constexpr std::uint8_t k_error_description = 146;
constexpr std::uint8_t k_set_property = 148;
constexpr std::uint8_t k_property_list = 149;
constexpr std::uint8_t k_get_property = 150;
// The set-property reply carries this word twice, as four bytes: FF FF FF FF when the write was
// taken, 00 00 00 00 when refused.
constexpr std::uint16_t k_accepted = 0xFFFF;
constexpr std::uint16_t k_refused = 0x0000;

// Only resource 0 under this category reaches the debug log rather than the property store.
constexpr std::string_view k_debug = "debug";
// Writing exactly this value to printfbuffer empties the log; the value is not lower-cased first,
// so the match is case-sensitive.
constexpr std::string_view k_clear_log = "clearinginternalprintfbuffers";

// The section of a request, whatever the case of its names; nullptr when absent.
const Json* request_section(const Json& document, std::string_view section) {
    // A payload that fails to parse yields a discarded value, which is not an object, so bad JSON
    // ends here as "no section".
    if (!document.is_object()) return nullptr;
    for (const auto& [key, envelope] : document.items()) {
        // Both the envelope and section names are compared lower-cased, so `section` must already
        // be lower case to ever match.
        if (lower_case(key) != "kxsettings" || !envelope.is_object()) continue;
        for (const auto& [name, value] : envelope.items())
            if (lower_case(name) == section && value.is_object()) return &value;
    }
    return nullptr;
}

// Finds the first key matching `name` case-insensitively whose value is a string or integer; other
// value types are skipped and the search continues. An integer becomes decimal text, so 3 and "3"
// read alike.
std::optional<std::string> text_of(const Json& section, std::string_view name) {
    for (const auto& [key, value] : section.items()) {
        if (lower_case(key) != name) continue;
        if (value.is_string()) return value.get<std::string>();
        if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    }
    return std::nullopt;
}

struct PropertyRequest {
    PropertyKey key;
    std::optional<std::string> value;
};

// A request needs a resource id and a category; the property name defaults to empty and the value
// stays absent when not given.
std::optional<PropertyRequest> parse_request(std::string_view payload, std::string_view section_name) {
    const Json document = Json::parse(payload, nullptr, false);
    const Json* section = request_section(document, section_name);
    if (section == nullptr) return std::nullopt;
    const auto resource = text_of(*section, "resource_or_image_id");
    const auto category = text_of(*section, "category_name");
    if (!resource || !category) return std::nullopt;
    PropertyRequest request;
    try {
        // std::stoi throws on text with no leading number or out of int range, which is caught
        // below as an unusable request; "12abc" still reads as 12.
        request.key = property_key(std::stoi(*resource), *category, text_of(*section, "property_name").value_or(""));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    request.value = text_of(*section, "property_value");
    return request;
}

// Builds {"kxsettings":{section:{name:value}}}, the shape the list and error-description replies
// take.
std::string reply_document(std::string_view section, std::string_view name, std::string_view value) {
    Json document;
    document["kxsettings"][std::string(section)][std::string(name)] = std::string(value);
    return document.dump();
}

bool is_debug(const PropertyKey& key) { return key.resource == 0 && key.category == k_debug; }

// Names arrive lower-cased by property_key; an unknown debug name gives no value, which
// get_property turns into an empty reply.
std::optional<std::string> debug_value(const JsonChannelModel& json, const std::string& name) {
    if (name == "printfbuffer") return json.printf_buffer;
    if (name == "readopenmallocs") return json.open_mallocs;
    if (name == "checkmalloccounters") return json.malloc_counters;
    return std::nullopt;
}

bool set_debug_value(JsonChannelModel& json, const std::string& name, const std::string& value) {
    if (name == "writetoprintfbuffer") {
        json.printf_buffer += value;
        json.printf_buffer += '\n';
    } else if (name == "printfbuffer") {
        if (value == k_clear_log) json.printf_buffer.clear();
    } else if (name == "enablekernellog") {
        json.kernel_log = true;
    } else if (name == "disablekernellog") {
        json.kernel_log = false;
    } else {
        return false;
    }
    return true;
}

// Unlike the list and error replies, the value comes back bare, not wrapped in a document; an
// unparseable request or unknown key gives an empty string.
std::string get_property(ProgrammerState& state, std::string_view payload) {
    JsonChannelModel& json = state.device.json;
    const auto request = parse_request(payload, "sap_get_property_value");
    if (!request) return {};
    if (is_debug(request->key)) return debug_value(json, request->key.name).value_or("");
    // Security properties are answered before the store, so a stored entry under the same key is
    // never read back.
    if (auto security = security_property(state, request->key)) return *security;
    const auto found = json.properties.find(request->key);
    return found == json.properties.end() ? std::string() : found->second;
}

bool set_property(JsonChannelModel& json, std::string_view payload) {
    const auto request = parse_request(payload, "sap_set_property_value");
    // A write needs a value and a non-empty property name.
    if (!request || !request->value || request->key.name.empty()) return false;
    // Debug writes go to the log and are not subject to the read-only set.
    if (is_debug(request->key)) return set_debug_value(json, request->key.name, *request->value);
    // Read-only keys refuse the write; any other key is created or overwritten.
    if (json.read_only.contains(request->key)) return false;
    json.properties[request->key] = *request->value;
    return true;
}

// Lists the names under the request's resource and category, comma-separated; the request's own
// property name is ignored, and a bad request still gets a document with an empty list.
std::string property_list(JsonChannelModel& json, std::string_view payload) {
    const auto request = parse_request(payload, "sap_get_property_list");
    std::string names;
    if (request) {
        for (const auto& [key, value] : json.properties) {
            if (key.resource != request->key.resource || key.category != request->key.category) continue;
            if (!names.empty()) names += ',';
            names += key.name;
        }
    }
    return reply_document("sap_get_property_list", "property_name", names);
}

std::string error_description(const JsonChannelModel& json, std::string_view payload) {
    std::string text;
    // The code is four bytes, most significant first: 00 00 01 02 gives 258, and an unlisted 258
    // reads "Programmer error 258". Any other payload length gives an empty description.
    if (payload.size() == 4) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
        const std::uint32_t code = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | bytes[3];
        const auto found = json.error_descriptions.find(code);
        text = found != json.error_descriptions.end() ? found->second
                                                      : "Programmer error " + std::to_string(code);
    }
    return reply_document("sap_get_description_of_error_code", "error_description", text);
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

PropertyKey property_key(std::int32_t resource, std::string_view category, std::string_view name) {
    // Category and name are lower-cased so every lookup and stored key is case-insensitive; the
    // resource is kept as given.
    return PropertyKey{resource, lower_case(category), lower_case(name)};
}

std::optional<BlobAnswer> answer_property_request(ProgrammerState& state, std::uint8_t code,
                                                  std::string_view payload) {
    JsonChannelModel& json = state.device.json;
    switch (code) {
        case k_error_description: return BlobAnswer{error_description(json, payload), std::nullopt};
        case k_get_property: return BlobAnswer{get_property(state, payload), std::nullopt};
        case k_property_list: return BlobAnswer{property_list(json, payload), std::nullopt};
        case k_set_property: {
            const std::uint16_t word = set_property(json, payload) ? k_accepted : k_refused;
            return BlobAnswer{{}, std::vector<std::uint8_t>{static_cast<std::uint8_t>(word >> 8),
                                                            static_cast<std::uint8_t>(word),
                                                            static_cast<std::uint8_t>(word >> 8),
                                                            static_cast<std::uint8_t>(word)}};
        }
        default: return std::nullopt;
    }
}

}  // namespace kestrel::sim
