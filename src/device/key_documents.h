// SPDX-License-Identifier: MIT
#pragma once

// The documents built around the encryption companion: key sets, image key
// documents, programmer key documents and encrypted containers for one or
// more recipients, and the opening of a container's metadata. Every
// operation either completes or gives nothing: no half-built document leaves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/encryption_companion.h"
#include "device/settings_document.h"

namespace kestrel::device::encryption {

// The programmer family's public key: the registry value
// "Software\Kexxon Instruments\Encryption" / "ProgrammerFamilyPublicKey"
// (current user first, then local machine) when a deployment for other
// hardware sets one, else the key built into the SDK.
std::string family_public_key();

struct ContainerRequest {
    std::string content;
    std::optional<std::string> metadata;            // encrypted for each recipient that has a settings key
    std::vector<const SettingsDocument*> recipients;  // key documents, at least one
    std::optional<std::string> summary;
    std::string identifier;
    std::string type;
    std::string object_name;
};

class KeyDocuments {
public:
    KeyDocuments(const EncryptionCompanion& companion, std::string family_public_key)
        : companion_(companion), family_public_key_(std::move(family_public_key)) {}

    // The text framed, AES-encrypted and base64-encoded; nothing on failure.
    std::optional<std::string> envelope_encrypt(std::string_view text, const std::string& key,
                                                const std::string& iv) const;
    std::optional<std::string> envelope_decrypt(const std::string& text, const std::string& key,
                                                const std::string& iv) const;
    // The text and one zero byte, RSA-encrypted to the key, base64-encoded.
    std::optional<std::string> rsa_encrypt_text(std::string_view text, const std::string& public_key) const;

    // Writes the six values of a key set into `section`; false (and the
    // section possibly half-written) when a step failed.
    bool make_key_set(SettingsDocument& document, std::string_view section) const;
    // The text of a new image key document with its three key sets.
    std::optional<std::string> make_image_key_document(std::string_view object_name) const;
    std::optional<SettingsDocument> make_encrypted_container(const ContainerRequest& request) const;
    // The metadata text, when decryption and both CRCs agree.
    std::optional<std::string> open_container_metadata(const SettingsDocument& key_document,
                                                       const SettingsDocument& container) const;

private:
    bool write_recipients(SettingsDocument& container, const ContainerRequest& request,
                          const std::string& file_key) const;
    bool write_metadata(SettingsDocument& container, const ContainerRequest& request) const;

    const EncryptionCompanion& companion_;
    std::string family_public_key_;
};

// The document naming a programmer as a recipient: its own public key and
// product number, read from its properties.
SettingsDocument make_programmer_key_document(const std::string& public_key, const std::string& product_number);

}  // namespace kestrel::device::encryption
