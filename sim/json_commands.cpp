// SPDX-License-Identifier: MIT
// The JSON commands of code 170 on the programmer's object store (keys and
// other documents the host delivers), and which part of the simulator
// answers each blob request.
#include <array>

#include <nlohmann/json.hpp>

#include "json_channel.h"

namespace kestrel::sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint8_t k_json_command = 170;
constexpr std::uint8_t k_fatal_error_queue = 168;

// errorcode values of the programmer's answers.
constexpr int k_done = 0;
constexpr int k_bad_request = 1;
constexpr int k_unknown_command = 2;
constexpr int k_not_a_document = 3;
constexpr int k_size_mismatch = 4;
constexpr int k_no_such_object = 5;

const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.items())
        if (lower_case(key) == name) return &value;
    return nullptr;
}

const Json* find_section(const Json& document, std::string_view section) {
    const Json* envelope = find_member(document, "kxsettings");
    return envelope ? find_member(*envelope, section) : nullptr;
}

std::string text_value(const Json* section, std::string_view name) {
    const Json* value = section ? find_member(*section, name) : nullptr;
    if (value == nullptr) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return {};
}

// Standard alphabet; the host leaves the padding off, but take it if present.
std::optional<std::string> base64_decode(std::string_view text) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

Json response(std::string_view command, int error_code) {
    Json document;
    Json& section = document["kxsettings"]["json_response"];
    section["command"] = std::string(command);
    section["errorcode"] = error_code;
    return document;
}

int add_object(JsonChannelModel& json, const Json* request) {
    const std::string encoded = text_value(request, "file");
    if (text_value(request, "filesize") != std::to_string(encoded.size())) return k_size_mismatch;
    const auto text = base64_decode(encoded);
    if (!text) return k_bad_request;
    const Json document = Json::parse(*text, nullptr, false);
    const Json* overview = find_section(document, "overview");
    StoredObject object{text_value(overview, "uniqueid"), text_value(overview, "filetype"),
                        text_value(overview, "objectname"), *text};
    if (object.unique_id.empty()) return k_not_a_document;
    std::erase_if(json.objects, [&](const StoredObject& o) { return o.unique_id == object.unique_id; });
    json.objects.push_back(std::move(object));
    return k_done;
}

int delete_object(JsonChannelModel& json, const Json* request) {
    const std::string unique_id = text_value(request, "uniqueid");
    return std::erase_if(json.objects, [&](const StoredObject& o) { return o.unique_id == unique_id; }) > 0
               ? k_done
               : k_no_such_object;
}

void list_objects(const JsonChannelModel& json, const Json* request, Json& answer) {
    const std::string wanted = lower_case(text_value(request, "filetype"));
    Json& section = answer["kxsettings"]["json_response"];
    int count = 0;
    for (const StoredObject& object : json.objects) {
        if (!wanted.empty() && lower_case(object.file_type) != wanted) continue;
        ++count;
        section[std::to_string(count) + "_uniqueid"] = object.unique_id;
    }
    section["number_of_items"] = count;
}

}  // namespace

BlobAnswer answer_json_command(ProgrammerState& state, std::string_view payload) {
    JsonChannelModel& json = state.device.json;
    const Json document = Json::parse(payload, nullptr, false);
    const Json* request = find_section(document, "json_cmd");
    const std::string command = text_value(request, "command");
    Json answer = response(command, k_unknown_command);
    Json& code = answer["kxsettings"]["json_response"]["errorcode"];
    if (request == nullptr) {
        code = k_bad_request;
    } else if (command == "add_object") {
        code = add_object(json, request);
    } else if (command == "delete_object") {
        code = delete_object(json, request);
    } else if (command == "get_list_of_objects") {
        code = k_done;
        list_objects(json, request, answer);
    }
    return BlobAnswer{answer.dump(), std::nullopt};
}

std::optional<BlobAnswer> answer_blob_request(ProgrammerState& state, std::uint8_t code, std::string_view payload) {
    if (code == k_json_command) return answer_json_command(state, payload);
    if (code == k_fatal_error_queue) return answer_fatal_error_queue(state);
    if (auto answer = answer_image_request(state, code, payload)) return answer;
    return answer_property_request(state, code, payload);
}

}  // namespace kestrel::sim
