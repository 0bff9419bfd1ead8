// SPDX-License-Identifier: MIT
#include "device/key_documents.h"

#include <array>

#include "device/envelope.h"
#include "device/family_public_key.h"
#include "platform/registry_store.h"
#include "support/checksums.h"

namespace kestrel::device::encryption {

namespace {

// Registry location that family_public_key reads; a stored value that is empty counts as not set.
constexpr const char* k_family_key_registry_key = "Software\\Kexxon Instruments\\Encryption";
constexpr const char* k_family_key_value = "ProgrammerFamilyPublicKey";

constexpr std::string_view k_keys = "keys";
// The three sections make_image_key_document fills, each with its own RSA pair and AES keys; only
// "keys" is read back when a document serves as a recipient or opens container metadata.
constexpr std::array<std::string_view, 3> k_key_set_sections{"keys", "KeyAlt", "KeyAlt2"};
constexpr std::string_view k_file_info = "file_info";
constexpr std::string_view k_encryption_info = "encryption_info";
constexpr std::string_view k_binary_data = "binary_data";

// A view over the text's own bytes, not a copy, so it lives only as long as the text it views.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// CRC-32 of the text's bytes. Containers store it through set_integer64, so a CRC of 0xF0000000 is
// written as the unsigned number 4026531840.
std::uint32_t crc_of(std::string_view text) { return support::crc32(bytes_of(text)); }

// Recipient 1 is "kxkeyfile" with no suffix; recipient i >= 2 is "kxkeyfile<i>" with suffix i.
std::string recipient_suffix(std::size_t index) { return index == 1 ? std::string() : std::to_string(index); }
// Index 1 gives "kxkeyfile" and index 3 gives "kxkeyfile3"; the prefix heads the identity and
// wrapped-key names of that recipient in encryption_info.
std::string recipient_prefix(std::size_t index) { return "kxkeyfile" + recipient_suffix(index); }

// A CRC stored as a number or as a text, read back as the number's decimal text.
bool crc_matches(const SettingsDocument& document, std::string_view name, std::uint32_t crc) {
    // get_text renders a stored number as its decimal text and returns a stored text as is, so
    // both compare equal to std::to_string of the CRC; a missing value gives the empty text and
    // never matches.
    return document.get_text(k_binary_data, name, "") == std::to_string(crc);
}

// Copies uniqueid, objectname and lastsavedfilename from the recipient's overview into
// <prefix>_uniqueid and the like; with no recipient all three are written as empty texts, so the
// names exist before any recipient is known.
void write_recipient_identity(SettingsDocument& container, const std::string& prefix,
                              const SettingsDocument* recipient) {
    for (std::string_view value : {"uniqueid", "objectname", "lastsavedfilename"}) {
        const std::string text = recipient ? recipient->get_text("overview", value, "") : std::string();
        container.set_text(k_encryption_info, prefix + "_" + std::string(value), text);
    }
}

}  // namespace

// The current user's value is read before the machine-wide one, so it takes precedence; when
// neither is set or both are empty, the built-in k_family_public_key is returned.
std::string family_public_key() {
    using platform::registry::Hive;
    for (Hive hive : {Hive::current_user, Hive::local_machine}) {
        const auto key = platform::registry::read_string(hive, k_family_key_registry_key, k_family_key_value);
        if (key && !key->empty()) return *key;
    }
    return k_family_public_key;
}

std::optional<std::string> KeyDocuments::envelope_encrypt(std::string_view text, const std::string& key,
                                                          const std::string& iv) const {
    // Without the random words nothing is encrypted. AES sees the framed bytes rather than the raw
    // text, and an empty ciphertext counts as failure.
    const auto words = envelope_random_words();
    if (!words) return std::nullopt;
    const auto encrypted = companion_.encrypt_aes(frame(bytes_of(text), *words), key, iv);
    if (!encrypted || encrypted->empty()) return std::nullopt;
    return companion_.base64_encode(*encrypted);
}

std::optional<std::string> KeyDocuments::envelope_decrypt(const std::string& text, const std::string& key,
                                                          const std::string& iv) const {
    const auto encrypted = companion_.base64_decode(text);
    // A decoded text shorter than the envelope header cannot hold a frame, so it is refused before
    // any decryption; unframe then rejects a frame whose structure does not hold.
    if (!encrypted || encrypted->size() < k_envelope_header_bytes) return std::nullopt;
    const auto framed = companion_.decrypt_aes(*encrypted, key, iv);
    if (!framed) return std::nullopt;
    const auto plaintext = unframe(*framed);
    if (!plaintext) return std::nullopt;
    return std::string(plaintext->begin(), plaintext->end());
}

std::optional<std::string> KeyDocuments::rsa_encrypt_text(std::string_view text, const std::string& public_key) const {
    // The zero byte is part of what is encrypted, so the receiver recovers a terminated text; a
    // text of n bytes encrypts as n + 1.
    std::vector<std::uint8_t> terminated(text.begin(), text.end());
    terminated.push_back(0);
    const auto encrypted = companion_.encrypt_rsa(terminated, public_key);
    if (!encrypted || encrypted->empty()) return std::nullopt;
    return companion_.base64_encode(*encrypted);
}

bool KeyDocuments::make_key_set(SettingsDocument& document, std::string_view section) const {
    // The order of a key set is: a fresh RSA pair; a wrapping AES key that encrypts the private
    // key; that wrapping key RSA-encrypted to the family public key, with its IV stored in the
    // clear; and a separate settings key, stored as is, that write_metadata later uses. The first
    // step that fails stops the rest.
    const auto pair = companion_.generate_rsa_key_pair();
    if (!pair) return false;
    const auto wrapping = companion_.generate_aes_key();
    if (!wrapping) return false;
    const auto private_key = envelope_encrypt(pair->private_key, wrapping->key, wrapping->iv);
    if (!private_key) return false;
    const auto wrapped_key = rsa_encrypt_text(wrapping->key, family_public_key_);
    if (!wrapped_key) return false;
    const auto settings = companion_.generate_aes_key();
    if (!settings) return false;
    // The writes short-circuit, so once one value is refused the later ones are not written.
    return document.set_integer(section, "kximagekey_version", 1) &&
           document.set_text(section, "keyfile_asym_public_key", pair->public_key) &&
           document.set_text(section, "keyfile_asym_private_key_enc", *private_key) &&
           document.set_text(section, "keyfile_sym_key_kestrel_enc", *wrapped_key) &&
           document.set_text(section, "keyfile_sym_iv_kestrel", wrapping->iv) &&
           document.set_text(section, "keyfile_sym_settings_key", settings->key);
}

std::optional<std::string> KeyDocuments::make_image_key_document(std::string_view object_name) const {
    // One failed key set drops the whole document; typed_text also stamps the save time and
    // refuses a document whose overview values are incomplete.
    SettingsDocument document = SettingsDocument::new_typed(k_type_image_key, object_name);
    for (std::string_view section : k_key_set_sections)
        if (!make_key_set(document, section)) return std::nullopt;
    return document.typed_text();
}

std::optional<SettingsDocument> KeyDocuments::make_encrypted_container(const ContainerRequest& request) const {
    // With no recipient there is nobody to wrap the file key for, so no container is made.
    if (request.recipients.empty()) return std::nullopt;
    SettingsDocument container = SettingsDocument::new_typed(k_type_encrypted_file, request.object_name);
    container.set_integer(k_file_info, "encryptedfile_formatversion", 1);
    container.set_text(k_file_info, "encryptedfile_type", request.type);
    container.set_text(k_file_info, "encryptedfile_uniqueid", request.identifier);
    // The status stays "basic" until every step has passed; any failure returns nothing, so only a
    // finished container reaches the "encrypted" mark at the end.
    container.set_text(k_encryption_info, "encryption_status", "basic");
    // Recipient 1's identity names are written empty here and then filled in by write_recipients.
    write_recipient_identity(container, recipient_prefix(1), nullptr);

    // One random AES key and IV per container encrypt the content. The IV is stored in the clear
    // under kxkeyfile_random_sym_iv, while the key leaves the container only RSA-wrapped, once per
    // recipient.
    const auto file_key = companion_.generate_aes_key();
    if (!file_key) return std::nullopt;
    const auto file = envelope_encrypt(request.content, file_key->key, file_key->iv);
    if (!file) return std::nullopt;
    container.set_text(k_binary_data, "file", *file);
    // file_1_crc covers the plain content and file_2_crc the base64 text stored under "file", so a
    // reader can check both before and after decryption.
    container.set_integer64(k_binary_data, "file_1_crc", crc_of(request.content));
    container.set_integer64(k_binary_data, "file_2_crc", crc_of(*file));
    container.set_text(k_encryption_info, "kxkeyfile_random_sym_iv", file_key->iv);

    if (!write_recipients(container, request, file_key->key)) return std::nullopt;
    if (request.summary) container.set_text("content_info", "content_summary", *request.summary);
    // This runs after write_recipients, which has already refused any null recipient, so every
    // recipient that write_metadata reads is present.
    if (request.metadata && !write_metadata(container, request)) return std::nullopt;
    container.set_text(k_encryption_info, "encryption_status", "encrypted");
    return container;
}

bool KeyDocuments::write_recipients(SettingsDocument& container, const ContainerRequest& request,
                                    const std::string& file_key) const {
    // number_of_keys counts every listed recipient. Names are 1-based: recipient i is
    // request.recipients[i - 1], and its values carry recipient_prefix(i).
    container.set_integer(k_encryption_info, "number_of_keys", static_cast<std::int32_t>(request.recipients.size()));
    for (std::size_t i = 1; i <= request.recipients.size(); ++i) {
        const SettingsDocument* recipient = request.recipients[i - 1];
        if (!recipient) return false;
        // Every recipient gets the same file key, wrapped with the public key from its own "keys"
        // section; a single failure drops the container.
        const auto wrapped = rsa_encrypt_text(file_key, recipient->get_text(k_keys, "keyfile_asym_public_key", ""));
        if (!wrapped) return false;
        const std::string prefix = recipient_prefix(i);
        write_recipient_identity(container, prefix, recipient);
        container.set_text(k_encryption_info, prefix + "_random_sym_key_enc", *wrapped);
    }
    return true;
}

bool KeyDocuments::write_metadata(SettingsDocument& container, const ContainerRequest& request) const {
    const std::string& metadata = *request.metadata;
    for (std::size_t i = 1; i <= request.recipients.size(); ++i) {
        // The settings key from the recipient's "keys" section encrypts the metadata; a recipient
        // without one is skipped and gets no metadata entries.
        const std::string settings_key = request.recipients[i - 1]->get_text(k_keys, "keyfile_sym_settings_key", "");
        if (settings_key.empty()) continue;
        // Only the IV of this freshly generated AES key is used, so each recipient's copy of the
        // metadata has its own IV.
        const auto fresh = companion_.generate_aes_key();
        if (!fresh) return false;
        const auto encrypted = envelope_encrypt(metadata, settings_key, fresh->iv);
        if (!encrypted) return false;
        // Recipient 1 writes "metadata", "metadata_1_crc" and "metadata_random_IV"; recipient 2
        // writes "metadata2", "metadata_1_crc2" and "metadata_random_IV2".
        const std::string suffix = recipient_suffix(i);
        container.set_text(k_binary_data, "metadata" + suffix, *encrypted);
        container.set_integer64(k_binary_data, "metadata_1_crc" + suffix, crc_of(metadata));
        container.set_integer64(k_binary_data, "metadata_2_crc" + suffix, crc_of(*encrypted));
        container.set_text(k_encryption_info, "metadata_random_IV" + suffix, fresh->iv);
    }
    return true;
}

std::optional<std::string> KeyDocuments::open_container_metadata(const SettingsDocument& key_document,
                                                                 const SettingsDocument& container) const {
    // Only the unsuffixed entries are read, that is, the copy made for recipient 1. It is
    // decrypted with the given key document's settings key and the IV stored in the container.
    const std::string stored = container.get_text(k_binary_data, "metadata", "");
    const auto metadata = envelope_decrypt(stored, key_document.get_text(k_keys, "keyfile_sym_settings_key", ""),
                                           container.get_text(k_encryption_info, "metadata_random_IV", ""));
    // metadata_1_crc must match the decrypted text and metadata_2_crc the stored base64 text; a
    // mismatch or a failed decryption gives nothing.
    if (!metadata || !crc_matches(container, "metadata_1_crc", crc_of(*metadata)) ||
        !crc_matches(container, "metadata_2_crc", crc_of(stored)))
        return std::nullopt;
    return metadata;
}

// For product number "123" the unique id is "kxi-00000000-00000001-123", a fixed form rather than
// a random one from new_unique_id, and the object name carries the same number. Only the version
// and public key are set in "keys"; there is no private or settings key.
SettingsDocument make_programmer_key_document(const std::string& public_key, const std::string& product_number) {
    SettingsDocument document = SettingsDocument::new_typed(
        k_type_programmer_key, "Kestrel #" + product_number + " - Unique Resident Asymetric Key 1");
    document.set_text("overview", "uniqueid", "kxi-00000000-00000001-" + product_number);
    document.set_integer(k_keys, "kximagekey_version", 1);
    document.set_text(k_keys, "keyfile_asym_public_key", public_key);
    return document;
}

}  // namespace kestrel::device::encryption
