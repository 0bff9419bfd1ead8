// SPDX-License-Identifier: MIT
// Keys and objects on a programmer, and the key documents and encrypted
// containers made with the encryption companion. Key texts leave only
// through the caller's out texts: nothing here traces them.
#include "sdk/key_features.h"

#include <cstring>
#include <vector>

#include "device/key_documents.h"
#include "platform/file_access.h"
#include "sdk/connection_table.h"
#include "sdk/library.h"
#include "sdk/library_settings.h"
#include "sdk/result_strings.h"
#include "sdk/with_session.h"

namespace kestrel::sdk {

namespace {

using device::SettingsDocument;
namespace encryption = device::encryption;

// The feature numbers this file answers. The first three go to the object store of a connected
// programmer, and the rest work on key documents through the encryption companion.
constexpr std::uint32_t k_add_object = 0xA5001011;
constexpr std::uint32_t k_delete_object = 0xA5001012;
constexpr std::uint32_t k_list_objects = 0xA5001013;
constexpr std::uint32_t k_new_image_key = 0xA5001015;
constexpr std::uint32_t k_make_container = 0xA5001016;
constexpr std::uint32_t k_open_metadata = 0xA5001017;
constexpr std::uint32_t k_remembered_document = 0xA500101C;
constexpr std::uint32_t k_remember_document = 0xA500101D;

// The resource index that image_key_for reads the programmer's security properties from.
constexpr std::int32_t k_programmer_resource = 0;

// Splits at every comma and keeps empty pieces, so "a,,b" gives {"a", "", "b"}, "a," gives {"a",
// ""} and an empty text gives one empty piece. The callers' count checks therefore count empty
// names too.
std::vector<std::string> comma_separated(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Returns nothing for an empty path or a path with no file stamp, before any load is tried;
// otherwise it returns what load_file gives.
std::optional<SettingsDocument> load_existing(const std::string& path) {
    if (path.empty() || !platform::file_stamp(path).has_value()) return std::nullopt;
    return SettingsDocument::load_file(path);
}

// The companion is loaded on first need, from where the library looks for
// its companion files; nothing when it cannot be loaded or bound.
std::optional<encryption::KeyDocuments> key_documents() {
    // Once the companion has loaded, later calls skip the load. Any load status other than
    // k_loaded gives nothing. Each call builds a fresh KeyDocuments over the shared companion.
    encryption::EncryptionCompanion& companion = library().encryption;
    if (!companion.loaded() && companion.load(encryption::companion_candidates(companion_folder())) != encryption::k_loaded)
        return std::nullopt;
    return encryption::KeyDocuments(companion, encryption::family_public_key());
}

// Objects live only on current-generation programmers; the older ones have no JSON channel.
Session* select_object_store(const SpecialFeatureCall& call) {
    // value1 is taken as the connection handle. A legacy model yields null, so every object
    // feature returns false for it without sending anything.
    return with_session(static_cast<std::int32_t>(call.value1), nullptr, [](Session& session) {
        return is_legacy_device(session.model_code) ? nullptr : &session;
    });
}

// Stores the reply even when the command failed, so the caller can still read why; only
// k_command_ok counts as success.
bool deliver_command_reply(const device::json::CommandResult& result, void* reference) {
    store_result_text(reference, result.reply);
    return result.result == device::json::k_command_ok;
}

// The image key wrapped for this programmer alone: only its private key opens it.
std::optional<std::string> image_key_for(Session& session, const SettingsDocument& image_key) {
    // Both properties must be present, or nothing is returned before the companion is loaded.
    const std::string public_key =
        device::json::property_value(session.link, k_programmer_resource, "securityproperties", "kestrelpublickey");
    const std::string product_number =
        device::json::property_value(session.link, k_programmer_resource, "securityproperties", "kestrelproductnumber");
    if (public_key.empty() || product_number.empty()) return std::nullopt;
    const auto keys = key_documents();
    if (!keys) return std::nullopt;
    const SettingsDocument programmer = encryption::make_programmer_key_document(public_key, product_number);
    // The whole key document is the content, with the programmer as the only recipient. The
    // overview's identifier, type and object name are carried over, empty where the document lacks
    // them.
    encryption::ContainerRequest request;
    request.content = image_key.text();
    request.recipients = {&programmer};
    request.identifier = image_key.get_text("overview", "uniqueid", "");
    request.type = image_key.get_text("overview", "filetype", "");
    request.object_name = image_key.get_text("overview", "objectname", "");
    const auto container = keys->make_encrypted_container(request);
    if (!container) return std::nullopt;
    return container->text();
}

bool add_object(const SpecialFeatureCall& call) {
    // reference1 holds the file path, and reference2 receives the programmer's reply.
    if (!call.reference1) return false;
    Session* session = select_object_store(call);
    if (!session) return false;
    return deliver_command_reply(add_object_from_file(*session, reference_text(call.reference1)), call.reference2);
}

bool delete_object(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    Session* session = select_object_store(call);
    if (!session) return false;
    return deliver_command_reply(device::json::delete_object(session->link, reference_text(call.reference1)),
                                 call.reference2);
}

// A null file type asks for objects of every type.
bool list_objects(const SpecialFeatureCall& call) {
    Session* session = select_object_store(call);
    if (!session) return false;
    // A null reference1 becomes the empty type, which lists every type.
    const std::string file_type = call.reference1 ? reference_text(call.reference1) : std::string();
    return deliver_command_reply(device::json::list_objects(session->link, file_type), call.reference2);
}

bool new_image_key(const SpecialFeatureCall& call, const encryption::KeyDocuments& keys) {
    if (!call.reference1) return false;
    const auto text = keys.make_image_key_document(reference_text(call.reference1));
    if (!text) return false;
    // The document is stored first, but true is returned only when there is an out text to have
    // received it.
    store_result_text(call.reference2, *text);
    return call.reference2 != nullptr;
}

// "recipient,document[,metadata]": the document encrypted for the recipient key alone.
bool make_container(const SpecialFeatureCall& call, const encryption::KeyDocuments& keys) {
    if (!call.reference1) return false;
    const std::vector<std::string> files = comma_separated(reference_text(call.reference1));
    // "r.json,d.json" gives a container with no metadata, and "r.json,d.json,m.txt" adds metadata.
    // One name alone fails, and so do four names.
    if (files.size() < 2 || files.size() > 3) return false;
    const auto recipient = load_existing(files[0]);
    const auto protected_document = load_existing(files[1]);
    if (!recipient || !protected_document) return false;
    encryption::ContainerRequest request;
    if (files.size() == 3) {
        // The metadata file is taken as raw text and is not parsed as a settings document.
        const auto metadata = platform::read_whole_file(files[2]);
        if (!metadata) return false;
        request.metadata = *metadata;
    }
    request.content = protected_document->text();
    request.recipients = {&*recipient};
    request.identifier = protected_document->get_text("overview", "uniqueid", "");
    request.type = protected_document->get_text("overview", "filetype", "");
    request.object_name = protected_document->get_text("overview", "objectname", "");
    const auto container = keys.make_encrypted_container(request);
    if (!container) return false;
    store_result_text(call.reference2, container->text());
    return true;
}

// "container,key": the container's metadata as that key opens it (empty when it does not).
bool open_metadata(const SpecialFeatureCall& call, const encryption::KeyDocuments& keys) {
    if (!call.reference1) return false;
    const std::vector<std::string> files = comma_separated(reference_text(call.reference1));
    // The container must exist. Its path is remembered before either file is loaded, so it stays
    // remembered even when a load then fails.
    if (files.size() != 2 || !platform::file_stamp(files[0])) return false;
    library().remembered_document = files[0];
    const auto container = SettingsDocument::load_file(files[0]);
    const auto key = load_existing(files[1]);
    if (!container || !key) return false;
    // A key that does not open the metadata still gives true, with an empty text.
    store_result_text(call.reference2, keys.open_container_metadata(*key, *container).value_or(""));
    return true;
}

bool remembered_document(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    // Unlike the other features, this one writes its result to reference1.
    store_result_text(call.reference1, library().remembered_document);
    return true;
}

// The remembered document is also the key that opens containers' metadata
// for the image file features.
bool remember_document(const SpecialFeatureCall& call) {
    // The path comes from reference2 and must load as a settings document before anything is
    // changed. It then becomes both the remembered document and the image files' key file.
    if (!call.reference2) return false;
    const std::string path = reference_text(call.reference2);
    if (!load_existing(path)) return false;
    library().remembered_document = path;
    image_files().choose_key_file(path);
    return true;
}

// The first switch keeps the companion from being loaded for numbers this file does not own, which
// return nothing. Remembering and reading the remembered document do not use the keys, yet they
// still return false when the companion cannot be loaded.
std::optional<bool> run_key_document_feature(const SpecialFeatureCall& call) {
    switch (call.feature) {
        case k_new_image_key:
        case k_make_container:
        case k_open_metadata:
        case k_remembered_document:
        case k_remember_document: break;
        default: return std::nullopt;
    }
    const auto keys = key_documents();
    if (!keys) return false;
    switch (call.feature) {
        case k_new_image_key: return new_image_key(call, *keys);
        case k_make_container: return make_container(call, *keys);
        case k_open_metadata: return open_metadata(call, *keys);
        case k_remembered_document: return remembered_document(call);
        // Only the remember feature reaches this default, because the first switch has already
        // filtered out every other number.
        default: return remember_document(call);
    }
}

}  // namespace

// A file that cannot be loaded gives a default CommandResult. A document whose overview type is
// not the image key type is sent as its own text, and an image key is sent only in its wrapped
// form.
device::json::CommandResult add_object_from_file(Session& session, const std::string& path) {
    const auto document = load_existing(path);
    if (!document) return {};
    if (document->get_text("overview", "filetype", "") != device::k_type_image_key)
        return device::json::add_object(session.link, document->text());
    const auto wrapped = image_key_for(session, *document);
    if (!wrapped) return {};
    return device::json::add_object(session.link, *wrapped);
}

// The status tells apart a companion that cannot be loaded from a container the key does not open.
device::image::TextResult open_container_metadata(const SettingsDocument& key, const SettingsDocument& container) {
    const auto keys = key_documents();
    if (!keys) return {device::image::k_no_encryption, {}};
    auto text = keys->open_container_metadata(key, container);
    if (!text) return {device::image::k_unreadable_container, {}};
    return {device::image::k_ok, std::move(*text)};
}

// Object features are handled here, and every other number falls through to the key document
// features, which return nothing for numbers they do not know.
std::optional<bool> run_key_feature(const SpecialFeatureCall& call) {
    switch (call.feature) {
        case k_add_object: return add_object(call);
        case k_delete_object: return delete_object(call);
        case k_list_objects: return list_objects(call);
        default: return run_key_document_feature(call);
    }
}

}  // namespace kestrel::sdk
