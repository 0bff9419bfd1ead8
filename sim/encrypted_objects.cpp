// SPDX-License-Identifier: MIT
// Opening an encrypted container: its file key is RSA-encrypted to one
// recipient, and its content is an envelope under that file key. An image
// key is addressed to this programmer's own key pair; an encrypted image is
// addressed to an image key, whose private half is itself sealed with a
// symmetric key that only the programmer family's private key opens.
#include "encrypted_objects.h"

#include "device/image_file.h"
#include "family_private_key.h"
#include "image_store.h"
#include "json_channel.h"
#include "sealed_texts.h"

namespace kestrel::sim {

namespace {

constexpr std::string_view k_container_type = "encryptedfile";
constexpr std::string_view k_image_key_type = "kximagekey";
constexpr std::string_view k_image_type = "esap";

// The content of a container whose file key `private_key` opens, when both
// its CRCs hold: of the content, and of the stored encrypted text.
std::optional<std::string> open_content(const Json& container, const std::string& private_key) {
    const Json* info = find_section(container, "encryption_info");
    const Json* data = find_section(container, "binary_data");
    const auto file_key = sealed::open_rsa_text(text_value(info, "kxkeyfile_random_sym_key_enc"), private_key);
    if (!file_key) return std::nullopt;
    const std::string stored = text_value(data, "file");
    auto content = sealed::open_envelope(stored, *file_key, text_value(info, "kxkeyfile_random_sym_iv"));
    if (!content || crc_value(data, "file_1_crc") != sealed::crc32(*content) ||
        crc_value(data, "file_2_crc") != sealed::crc32(stored))
        return std::nullopt;
    return content;
}

// An image key's private key: its symmetric key opens with the family's
// private key, and the private key with that.
std::optional<std::string> image_key_private_key(const std::string& key_document) {
    const Json document = Json::parse(key_document, nullptr, false);
    const Json* keys = find_section(document, "keys");
    const auto key = sealed::open_rsa_text(text_value(keys, "keyfile_sym_key_kestrel_enc"), k_family_private_key);
    if (!key) return std::nullopt;
    return sealed::open_envelope(text_value(keys, "keyfile_asym_private_key_enc"), *key,
                                 text_value(keys, "keyfile_sym_iv_kestrel"));
}

int add_image_key(ProgrammerState& state, const Json& container) {
    const std::string unique_id = text_value(find_section(container, "file_info"), "encryptedfile_uniqueid");
    if (unique_id.empty()) return k_object_unopenable;
    const auto key_document = open_content(container, programmer_security(state).private_key);
    if (!key_document) return k_object_unopenable;
    const Json key = Json::parse(*key_document, nullptr, false);
    std::string object_name = text_value(find_section(key, "overview"), "objectname");
    if (object_name.empty()) object_name = text_value(find_section(container, "overview"), "objectname");
    auto& objects = state.device.json.objects;
    std::erase_if(objects, [&](const StoredObject& o) { return o.unique_id == unique_id; });
    objects.push_back({unique_id, std::string(k_image_key_type), object_name, *key_document});
    return 0;
}

const StoredObject* find_object(const ProgrammerState& state, const std::string& unique_id) {
    for (const StoredObject& object : state.device.json.objects)
        if (!unique_id.empty() && object.unique_id == unique_id) return &object;
    return nullptr;
}

// The image inside, into the open store session as a plain image's data blocks would bring it.
int store_encrypted_image(ProgrammerState& state, const Json& container) {
    const std::string key_id = text_value(find_section(container, "encryption_info"), "kxkeyfile_uniqueid");
    const StoredObject* key = find_object(state, key_id);
    if (key == nullptr) return k_object_no_such_key;
    const auto private_key = image_key_private_key(key->text);
    if (!private_key) return k_object_unopenable;
    const auto image_file = open_content(container, *private_key);
    if (!image_file) return k_object_unopenable;
    const auto scrambled = device::image::data_line_bytes(*image_file);
    if (!scrambled || scrambled->empty()) return k_object_not_an_image;
    return store_image_data(state, *scrambled) ? 0 : k_object_not_stored;
}

// A refused image also refuses its store session, so the finish that
// follows stores nothing and the last error code tells the host why.
int add_encrypted_image(ProgrammerState& state, const Json& container) {
    if (!state.device.store_session) return k_object_no_store_open;
    const int result = store_encrypted_image(state, container);
    if (result != 0) refuse_store(state, k_store_bad_object);
    return result;
}

}  // namespace

std::optional<int> add_encrypted_object(ProgrammerState& state, const Json& document) {
    if (lower_case(text_value(find_section(document, "overview"), "filetype")) != k_container_type)
        return std::nullopt;
    const std::string type = lower_case(text_value(find_section(document, "file_info"), "encryptedfile_type"));
    if (type == k_image_key_type) return add_image_key(state, document);
    if (type == k_image_type) return add_encrypted_image(state, document);
    return std::nullopt;
}

}  // namespace kestrel::sim
