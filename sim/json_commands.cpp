// SPDX-License-Identifier: MIT
// The JSON commands of code 170 on the programmer's object store (keys and
// other documents the host delivers; encrypted containers are opened by
// encrypted_objects.cpp), and which part of the simulator answers each blob
// request.
#include "encrypted_objects.h"
#include "json_channel.h"
#include "sealed_texts.h"
#include "settings_json.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t k_json_command = 170;
constexpr std::uint8_t k_execution_timing = 166;
constexpr std::uint8_t k_screen = 167;
constexpr std::uint8_t k_fatal_error_queue = 168;

// errorcode values of the programmer's answers (those for encrypted
// containers are in encrypted_objects.h).
constexpr int k_done = 0;
constexpr int k_bad_request = 1;
constexpr int k_unknown_command = 2;
constexpr int k_not_a_document = 3;
constexpr int k_size_mismatch = 4;
constexpr int k_no_such_object = 5;

constexpr std::string_view k_file_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The errorcode set here is a default; answer_json_command overwrites it in place.
Json response(std::string_view command, int error_code) {
    Json document;
    Json& section = document["kxsettings"]["json_response"];
    section["command"] = std::string(command);
    section["errorcode"] = error_code;
    return document;
}

int add_object(ProgrammerState& state, const Json* request) {
    JsonChannelModel& json = state.device.json;
    const std::string encoded = text_value(request, "file");
    // filesize is compared as text with the decimal length of the encoded text, not the decoded
    // one. For example, 8 characters need "8", and "08" gives k_size_mismatch.
    if (text_value(request, "filesize") != std::to_string(encoded.size())) return k_size_mismatch;
    // The channel's files are the standard alphabet alone, without padding or
    // line breaks; a strict programmer takes '=' for a foreign character.
    if (encoded.find_first_not_of(k_file_alphabet) != std::string::npos) return k_bad_request;
    const auto text = sealed::base64_decode(encoded);
    if (!text) return k_bad_request;
    // Parsing does not throw here. Text that is not JSON goes on to the checks below.
    const Json document = Json::parse(*text, nullptr, false);
    // Encrypted containers are tried first; when add_encrypted_object gives a code, that code is
    // the answer and nothing is stored here.
    if (auto result = add_encrypted_object(state, document)) return *result;
    const Json* overview = find_section(document, "overview");
    StoredObject object{text_value(overview, "uniqueid"), text_value(overview, "filetype"),
                        text_value(overview, "objectname"), *text};
    // A missing overview or an empty uniqueid leaves the id empty, so such a document is refused
    // and nothing is stored.
    if (object.unique_id.empty()) return k_not_a_document;
    // An object with the same unique id is removed first, so ids stay unique and the replacement
    // moves to the end of the list.
    std::erase_if(json.objects, [&](const StoredObject& o) { return o.unique_id == object.unique_id; });
    json.objects.push_back(std::move(object));
    return k_done;
}

int delete_object(JsonChannelModel& json, const Json* request) {
    const std::string unique_id = text_value(request, "uniqueid");
    // erase_if returns how many objects were removed; zero means the id was unknown.
    return std::erase_if(json.objects, [&](const StoredObject& o) { return o.unique_id == unique_id; }) > 0
               ? k_done
               : k_no_such_object;
}

void list_objects(const JsonChannelModel& json, const Json* request, Json& answer) {
    const std::string wanted = lower_case(text_value(request, "filetype"));
    Json& section = answer["kxsettings"]["json_response"];
    int count = 0;
    for (const StoredObject& object : json.objects) {
        // The file type is matched without regard to case, and an empty or absent filetype lists
        // everything.
        if (!wanted.empty() && lower_case(object.file_type) != wanted) continue;
        ++count;
        // Keys are numbered from 1 in store order. For example, two matches give "1_uniqueid",
        // "2_uniqueid" and number_of_items 2.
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
    // A command that none of the branches below matches keeps k_unknown_command.
    Json answer = response(command, k_unknown_command);
    // This is a reference into the answer, so each assignment below changes the document that is
    // dumped.
    Json& code = answer["kxsettings"]["json_response"]["errorcode"];
    if (request == nullptr) {
        code = k_bad_request;
    } else if (command == "add_object") {
        code = add_object(state, request);
    } else if (command == "delete_object") {
        code = delete_object(json, request);
    } else if (command == "get_list_of_objects") {
        code = k_done;
        list_objects(json, request, answer);
    }
    // JSON commands always answer with a prepared reply for the host to fetch, never with direct
    // words.
    return BlobAnswer{answer.dump(), std::nullopt};
}

std::optional<BlobAnswer> answer_blob_request(ProgrammerState& state, std::uint8_t code, std::string_view payload) {
    // The fixed codes are checked first. The image store then claims its codes, and the property
    // store answers last; it gives nothing for codes the channel does not serve.
    if (code == k_json_command) return answer_json_command(state, payload);
    if (code == k_execution_timing) return answer_execution_timing(state);
    if (code == k_screen) return answer_screen(state);
    if (code == k_fatal_error_queue) return answer_fatal_error_queue(state);
    if (auto answer = answer_image_request(state, code, payload)) return answer;
    return answer_property_request(state, code, payload);
}

}  // namespace kestrel::sim
