// SPDX-License-Identifier: MIT
// Image keys and encrypted images end to end, through the exports, against a
// simulated programmer that really decrypts: a key made by the SDK is
// delivered to the programmer, an image container made by the encryption
// bridge is stored there as the plaintext image and runs. The SDK finds the
// companion library next to itself; the containers for the tests are made
// with the same companion, loaded by path.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "device/image_files.h"
#include "device/key_documents.h"
#include "image_maker.h"
#include "simulator.h"
#include "support/base64.h"

namespace {

using kestrel::device::SettingsDocument;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
namespace encryption = kestrel::device::encryption;

// Feature codes passed to kestrelSpecialFeatures as its first argument. Each call casts them to
// int32_t, because every 0xA5… value is above INT32_MAX and so becomes negative in the signed
// parameter.
constexpr std::uint32_t k_open_trace = 0x58006006;
constexpr std::uint32_t k_add_object = 0xA5001011;
constexpr std::uint32_t k_list_objects = 0xA5001013;
constexpr std::uint32_t k_new_image_key = 0xA5001015;
constexpr std::uint32_t k_make_container = 0xA5001016;
constexpr std::uint32_t k_open_metadata = 0xA5001017;
constexpr std::uint32_t k_is_encrypted = 0xA5001018;
constexpr std::uint32_t k_key_unique_id = 0xA5001019;
constexpr std::uint32_t k_key_object_name = 0xA500101A;
constexpr std::uint32_t k_key_file_name = 0xA500101B;
constexpr std::uint32_t k_remembered_document = 0xA500101C;
constexpr std::uint32_t k_remember_document = 0xA500101D;
// Model codes written into ProgrammerConfig.identity.model_code. connect() uses k_current unless
// told otherwise, and LegacyProgrammersRefuseEncryptedImages passes k_legacy.
constexpr int k_current = 13;
constexpr int k_legacy = 1;

// Reads the whole file in binary mode. A missing or unreadable file gives an empty string, because
// the stream starts at end of input.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any existing file. Returns true only if the stream is still good after the write, so a
// folder that cannot be written to shows up as false.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Each test gets a fresh temporary folder, companion and simulator. The helpers below share them,
// so connect() must run before deliver, listed_objects or stored_images, and SetUp must have
// loaded companion_ before container_file is used.
class EncryptionSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The overwrite flag 1 replaces the value left by the previous test, so each test points
        // KESTREL_REGISTRY at a file in its own folder before any export runs.
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        // The companion is loaded by the path the build supplies. If it fails to load, the ASSERT
        // in SetUp stops the test, since every container in this file is made through it.
        ASSERT_EQ(companion_.load({KESTREL_ENCRYPTION_COMPANION}), encryption::k_loaded);
    }
    // Disconnecting here lets the next test's first connection come back as handle 1 again.
    void TearDown() override { disconnectFromAllKestrels(); }

    int connect(int model = k_current) {
        ProgrammerConfig config;
        config.ip = "127.0.0.2";
        config.identity.name = "Crypto";
        config.identity.model_code = model;
        id_ = sim_.add_programmer(config);
        const int handle = connectToKestrel(config.ip.c_str());
        EXPECT_EQ(handle, 1);
        return handle;
    }

    // A new image key through the export, kept in a file.
    std::string new_image_key_file(const std::string& name) {
        // The key's object name goes in through the input pointer and the key text comes back
        // through the output pointer. const_cast is needed because the export takes a non-const
        // char*.
        const char* text = nullptr;
        EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_new_image_key), 0, 0, 0, 0,
                                           const_cast<char*>(name.c_str()), &text));
        // The key is saved as "<name>.kxkey" in the test folder. A later call with the same name
        // overwrites it.
        const std::string path = dir_.file(name + ".kxkey");
        EXPECT_TRUE(text && write_text(path, text));
        return path;
    }

    // Delivers the key file to the programmer on this handle. The handle goes in the third
    // argument and the reply text is not used; a nonzero return counts as delivered.
    bool deliver(int handle, const std::string& key_file) {
        const char* reply = nullptr;
        return kestrelSpecialFeatures(static_cast<int32_t>(k_add_object), 0, static_cast<uint32_t>(handle), 0, 0,
                                      const_cast<char*>(key_file.c_str()), &reply) != 0;
    }

    // Returns an empty string both when the export fails and when it succeeds with a null reply.
    std::string listed_objects(int handle) {
        const char* reply = nullptr;
        if (!kestrelSpecialFeatures(static_cast<int32_t>(k_list_objects), 0, static_cast<uint32_t>(handle), 0, 0,
                                    nullptr, &reply))
            return {};
        return reply ? reply : "";
    }

    // An encrypted image container as an image creation tool makes it: the
    // plain file as content, its summary in base64, the image key as recipient.
    std::string container_file(const std::string& name, const std::string& plain_file, const std::string& key_file) {
        // The content summary is computed from the plain file by ImageFiles and stored in base64,
        // alongside the raw file content and the metadata JSON.
        kestrel::device::image::ImageFiles files;
        const auto summary = files.summary(plain_file);
        const auto key = SettingsDocument::load_file(key_file);
        EXPECT_TRUE(summary.ok() && key);
        encryption::KeyDocuments keys(companion_, encryption::family_public_key());
        encryption::ContainerRequest request;
        request.content = read_text(plain_file);
        request.metadata = "{\"kxsettings\":{\"image_metadata_information\":{\"note\":\"for the key holder\"}}}";
        // The recipient is a pointer into the optional returned by load_file. It stays valid only
        // while `key` lives, which covers the make_encrypted_container call below.
        request.recipients = {&*key};
        request.summary = kestrel::support::base64_encoded(summary.text);
        request.identifier = "esap-" + name;
        request.type = "ESAP";
        request.object_name = name;
        // The container is written to "<name>.kxesap"; its identifier is "esap-" followed by the
        // same name.
        const auto container = keys.make_encrypted_container(request);
        EXPECT_TRUE(container);
        const std::string path = dir_.file(name + ".kxesap");
        EXPECT_TRUE(container && write_text(path, container->text()));
        return path;
    }

    // Always writes plain.img, so a second call in one test overwrites the first image. spec_
    // keeps the description and two pattern blocks.
    std::string plain_image(const std::string& description) {
        spec_.description = description;
        spec_.blocks = {kestrel::image_maker::pattern(3000, 1), kestrel::image_maker::pattern(900, 2)};
        const std::string path = dir_.file("plain.img");
        EXPECT_TRUE(kestrel::image_maker::write_image_file(path, spec_));
        return path;
    }

    // Reads the simulated programmer's stored image count inside with_state, so the check sees the
    // device's own state rather than anything reported through the SDK.
    std::size_t stored_images() {
        std::size_t count = 0;
        sim_.with_state(id_, [&](kestrel::sim::ProgrammerState& state) { count = state.device.internal_images.size(); });
        return count;
    }

    kestrel::testing::TempDir dir_;
    encryption::EncryptionCompanion companion_;
    Simulator sim_;
    int id_ = 0;
    kestrel::image_maker::ImageSpec spec_;
};

TEST_F(EncryptionSession, ImageKeyIsMadeDeliveredAndListed) {
    const int h = connect();
    const std::string key_file = new_image_key_file("Line 4 key");
    // load_typed_file is used here, so the file must also carry the document type that the checks
    // below then confirm as "kximagekey".
    const auto key = SettingsDocument::load_typed_file(key_file);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->get_text("overview", "filetype", ""), "kximagekey");
    EXPECT_EQ(key->get_text("overview", "objectname", ""), "Line 4 key");
    // All three key sections must be present, each with kximagekey_version 1 and five non-empty
    // key values.
    for (const char* section : {"keys", "keyalt", "keyalt2"}) {
        // json().contains is case-sensitive, so this check is what pins the section names to lower
        // case; get_text alone might not tell the difference.
        EXPECT_TRUE(key->json()["kxsettings"].contains(section)) << section << " is stored in lower case";
        EXPECT_EQ(key->get_integer(section, "kximagekey_version", 0), 1) << section;
        for (const char* value : {"keyfile_asym_public_key", "keyfile_asym_private_key_enc",
                                  "keyfile_sym_key_kestrel_enc", "keyfile_sym_iv_kestrel", "keyfile_sym_settings_key"})
            EXPECT_FALSE(key->get_text(section, value, "").empty()) << section << " " << value;
    }

    ASSERT_TRUE(deliver(h, key_file));
    // Listing succeeds only if the delivered key appears by its uniqueid somewhere in the reply
    // text.
    EXPECT_NE(listed_objects(h).find(key->get_text("overview", "uniqueid", "")), std::string::npos);
}

TEST_F(EncryptionSession, EncryptedImageIsStoredAsThePlainImageAndRuns) {
    const int h = connect();
    const std::string key_file = new_image_key_file("Image key");
    const std::string plain = plain_image("Encrypted motor image");
    const std::string container = container_file("motor", plain, key_file);
    const auto key = SettingsDocument::load_file(key_file);

    // Unlike the new-key feature, this one takes its output (one byte) in the first pointer and
    // the container path in the second.
    std::uint8_t encrypted = 0;
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_is_encrypted), 0, 0, 0, 0, &encrypted,
                                       const_cast<char*>(container.c_str())));
    EXPECT_EQ(encrypted, 1);
    // Each feature reads one identity value of the key from the container, and the result must
    // equal the same value in the key file's overview section.
    const struct {
        std::uint32_t feature;
        const char* overview_value;
    } identity[] = {{k_key_unique_id, "uniqueid"}, {k_key_object_name, "objectname"}, {k_key_file_name, "lastsavedfilename"}};
    for (const auto& value : identity) {
        const char* text = nullptr;
        // A false return is accepted only when the key's own value is empty. In that case text
        // stays null and is compared as "".
        ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(value.feature), 0, 0, 0, 0, &text,
                                           const_cast<char*>(container.c_str())) ||
                    key->get_text("overview", value.overview_value, "").empty());
        EXPECT_STREQ(text ? text : "", key->get_text("overview", value.overview_value, "").c_str()) << value.overview_value;
    }

    ASSERT_TRUE(deliver(h, key_file));
    // The key was delivered first. Without it the same call fails with -28, as
    // AnImageThatCannotBeOpenedIsRefusedAndNothingIsStored shows.
    EXPECT_EQ(addKestrelImage(h, 1, 0, container.c_str()), 1);
    ASSERT_EQ(stored_images(), 1u);
    // Comparing against the plain file, not the container, shows that the programmer holds the
    // decrypted content.
    EXPECT_TRUE(compareImageInKestrelWithFile(h, plain.c_str(), 1)) << "the programmer holds the plaintext image";
    EXPECT_STREQ(getImageDescription(h, 1), "Encrypted motor image");
    EXPECT_TRUE(startImageExecution(h, 1));
}

TEST_F(EncryptionSession, NoKeyTextReachesTheTrace) {
    const std::string trace = dir_.file("keys.out");
    // Tracing starts before the connection, so the connect, delivery and image transfer are all
    // recorded in keys.out.
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_open_trace), 0, 0, 0, 0,
                                       const_cast<char*>(trace.c_str()), nullptr));
    const int h = connect();
    const std::string key_file = new_image_key_file("Traced key");
    const std::string container = container_file("traced", plain_image("Traced image"), key_file);
    ASSERT_TRUE(deliver(h, key_file));
    ASSERT_EQ(addKestrelImage(h, 1, 0, container.c_str()), 1);
    disconnectFromAllKestrels();
    const std::string closing = dir_.file("other.out");
    // A second trace target is opened so that keys.out is no longer the trace file when it is
    // decoded below. The return value is not checked.
    kestrelSpecialFeatures(static_cast<int32_t>(k_open_trace), 0, 0, 0, 0, const_cast<char*>(closing.c_str()), nullptr);

    const auto key = SettingsDocument::load_file(key_file);
    ASSERT_TRUE(key);
    std::string traced;
    for (const std::string& line : kestrel::testing::decode_trace_file(trace)) traced += line + "\n";
    // Requiring the addKestrelImage entry makes sure an empty or unwritten trace cannot pass the
    // secrecy checks that follow.
    ASSERT_NE(traced.find("addKestrelImage"), std::string::npos) << "the trace was written";
    for (const char* section : {"keys", "keyalt", "keyalt2"})
        for (const char* value : {"keyfile_sym_settings_key", "keyfile_asym_private_key_enc", "keyfile_sym_key_kestrel_enc"}) {
            const std::string secret = key->get_text(section, value, "");
            // Each secret must be at least 16 characters so that substr(0, 16) is a real prefix.
            // Only that prefix is searched, so a trace that held a secret would show at least its
            // first 16 characters.
            ASSERT_GE(secret.size(), 16u);
            EXPECT_EQ(traced.find(secret.substr(0, 16)), std::string::npos) << section << " " << value;
        }
}

TEST_F(EncryptionSession, AnImageThatCannotBeOpenedIsRefusedAndNothingIsStored) {
    const int h = connect();
    const std::string key_file = new_image_key_file("Image key");
    const std::string container = container_file("motor", plain_image("Refused image"), key_file);

    // The key was never delivered in this test, so this first attempt must fail with -28 and leave
    // the programmer empty.
    EXPECT_EQ(addKestrelImage(h, 1, 0, container.c_str()), 0) << "the key is not on the programmer";
    EXPECT_EQ(getErrorCode(h, 1), -28);
    EXPECT_EQ(stored_images(), 0u);

    ASSERT_TRUE(deliver(h, key_file));
    std::string text = read_text(container);
    const std::size_t file = text.find("\"file\":\"");
    ASSERT_NE(file, std::string::npos);
    // `file` is the index of the 8-character text "file":" so file + 20 lands on the 13th
    // character of that field's value. For example, if the field starts at index 100, the
    // character at 120 is flipped.
    const std::size_t at = file + 20;
    // A and B are both base64 characters, so the damaged file still parses. The test expects -13
    // here, not the -28 of a missing key.
    text[at] = text[at] == 'A' ? 'B' : 'A';
    const std::string damaged = dir_.file("damaged.kxesap");
    ASSERT_TRUE(write_text(damaged, text));
    EXPECT_EQ(addKestrelImage(h, 1, 0, damaged.c_str()), 0) << "one character of the content changed";
    EXPECT_EQ(getErrorCode(h, 1), -13);
    EXPECT_EQ(stored_images(), 0u);
}

TEST_F(EncryptionSession, LegacyProgrammersRefuseEncryptedImages) {
    // The key made here is never delivered, yet the expected code is -10. The refusal for this
    // model is therefore reported instead of the missing-key code.
    const int h = connect(k_legacy);
    const std::string container = container_file("old", plain_image("Legacy"), new_image_key_file("Key"));
    EXPECT_EQ(addKestrelImage(h, 1, 0, container.c_str()), 0);
    EXPECT_EQ(getErrorCode(h, 1), -10);
    EXPECT_EQ(stored_images(), 0u);
}

TEST_F(EncryptionSession, ContainerForAKeyDocumentOpensOnlyWithThatKey) {
    const std::string recipient = new_image_key_file("Recipient");
    const std::string other = new_image_key_file("Other");
    const std::string metadata_file = dir_.file("metadata.json");
    const std::string metadata = "{\"kxsettings\":{\"line\":{\"station\":\"4\"}}}";
    ASSERT_TRUE(write_text(metadata_file, metadata));
    // The make_container feature takes comma-separated paths: the recipient key, then a second key
    // file, then the metadata file.
    const std::string files = recipient + "," + other + "," + metadata_file;
    const char* container_text = nullptr;
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_make_container), 0, 0, 0, 0,
                                       const_cast<char*>(files.c_str()), &container_text));
    const auto container = SettingsDocument::parse(container_text ? container_text : "");
    ASSERT_TRUE(container);
    const auto key = SettingsDocument::load_file(recipient);
    const auto protected_key = SettingsDocument::load_file(other);
    // Only one recipient is counted. The second key file is recorded in file_info as the protected
    // content, not as a recipient.
    EXPECT_EQ(container->get_integer("encryption_info", "number_of_keys", 0), 1);
    EXPECT_EQ(container->get_text("encryption_info", "kxkeyfile_uniqueid", ""), key->get_text("overview", "uniqueid", ""));
    EXPECT_EQ(container->get_text("encryption_info", "kxkeyfile_objectname", ""), "Recipient");
    EXPECT_FALSE(container->get_text("encryption_info", "kxkeyfile_random_sym_key_enc", "").empty());
    EXPECT_EQ(container->get_text("encryption_info", "encryption_status", ""), "encrypted");
    EXPECT_EQ(container->get_text("file_info", "encryptedfile_uniqueid", ""),
              protected_key->get_text("overview", "uniqueid", ""));
    const std::string container_path = dir_.file("protected.kxc");
    ASSERT_TRUE(write_text(container_path, container->text()));

    // key_file is a reference to the local strings above, which outlive the loop. Opening with the
    // recipient returns the metadata; opening with the protected key still succeeds but gives an
    // empty text.
    const struct {
        const std::string& key_file;
        std::string metadata;
    } openings[] = {{recipient, metadata}, {other, ""}};
    for (const auto& opening : openings) {
        const std::string pair = container_path + "," + opening.key_file;
        const char* opened = nullptr;
        ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_open_metadata), 0, 0, 0, 0,
                                           const_cast<char*>(pair.c_str()), &opened));
        EXPECT_STREQ(opened ? opened : "?", opening.metadata.c_str());
    }

    // After the openings above, the remembered document is the container path. Remembering the
    // recipient key replaces it, and remembering a path with no file behind it is refused.
    const char* remembered = nullptr;
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_remembered_document), 0, 0, 0, 0, &remembered, nullptr));
    EXPECT_STREQ(remembered, container_path.c_str());
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_remember_document), 0, 0, 0, 0, nullptr,
                                       const_cast<char*>(recipient.c_str())));
    ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_remembered_document), 0, 0, 0, 0, &remembered, nullptr));
    EXPECT_STREQ(remembered, recipient.c_str());
    const std::string missing = dir_.file("missing.kxkey");
    EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_remember_document), 0, 0, 0, 0, nullptr,
                                        const_cast<char*>(missing.c_str())));
}

TEST_F(EncryptionSession, AContainerForThreeRecipientsNamesEachAndOpensForEach) {
    std::vector<SettingsDocument> keys_held;
    for (const char* name : {"First", "Second", "Third"}) {
        const auto key = SettingsDocument::load_file(new_image_key_file(name));
        ASSERT_TRUE(key);
        keys_held.push_back(*key);
    }
    encryption::KeyDocuments keys(companion_, encryption::family_public_key());
    encryption::ContainerRequest request;
    request.content = "content";
    request.metadata = "{\"kxsettings\":{\"line\":{\"station\":\"7\"}}}";
    // The pointers point into keys_held. Every push_back finished above, so no reallocation can
    // invalidate them before the container is made.
    for (const SettingsDocument& key : keys_held) request.recipients.push_back(&key);
    request.identifier = "three";
    request.type = "ESAP";
    request.object_name = "Three recipients";
    const auto container = keys.make_encrypted_container(request);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->get_integer("encryption_info", "number_of_keys", 0), 3);
    // The first recipient's field names carry no number, and the second and third take 2 and 3.
    // For example, the second recipient's wrapped key is kxkeyfile2_random_sym_key_enc and its
    // metadata is binary_data metadata2.
    const char* prefixes[] = {"kxkeyfile", "kxkeyfile2", "kxkeyfile3"};
    const char* suffixes[] = {"", "2", "3"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(container->get_text("encryption_info", std::string(prefixes[i]) + "_uniqueid", ""),
                  keys_held[i].get_text("overview", "uniqueid", ""))
            << prefixes[i];
        EXPECT_FALSE(container->get_text("encryption_info", std::string(prefixes[i]) + "_random_sym_key_enc", "").empty());
        EXPECT_FALSE(container->get_text("binary_data", std::string("metadata") + suffixes[i], "").empty());
        EXPECT_FALSE(container->get_text("encryption_info", std::string("metadata_random_IV") + suffixes[i], "").empty());
    }
    // Opening reads the first recipient's metadata.
    EXPECT_EQ(keys.open_container_metadata(keys_held[0], *container), request.metadata);
    // Only the first recipient's metadata is opened, so the second key gets an empty result even
    // though it is a recipient.
    EXPECT_FALSE(keys.open_container_metadata(keys_held[1], *container));
}

TEST_F(EncryptionSession, MetadataWhoseStoredCrcDiffersIsNotOpened) {
    const std::string key_file = new_image_key_file("Key");
    const std::string container = container_file("crc", plain_image("CRC"), key_file);
    auto document = SettingsDocument::load_file(container);
    const auto key = SettingsDocument::load_file(key_file);
    ASSERT_TRUE(document && key);
    encryption::KeyDocuments keys(companion_, encryption::family_public_key());
    // Opening the untouched container must work first; otherwise the failure after the CRC change
    // would prove nothing.
    ASSERT_TRUE(keys.open_container_metadata(*key, *document));
    // Only the stored CRC of the metadata is replaced. The encrypted bytes are left intact.
    document->set_integer64("binary_data", "metadata_2_crc", 12345);
    EXPECT_FALSE(keys.open_container_metadata(*key, *document)) << "decryption succeeds, the stored CRC does not match";

    const std::string changed = dir_.file("changed_crc.kxesap");
    ASSERT_TRUE(write_text(changed, document->text()));
    kestrel::device::image::ImageFiles files;
    // ImageFiles is told the key file first, and its metadata method then calls the opener with
    // that key and the container.
    ASSERT_EQ(files.choose_key_file(key_file), kestrel::device::image::k_ok);
    // Maps the opener's outcome to ImageFiles' result type: success becomes code 0 with the text,
    // and failure becomes k_unreadable_container with no text.
    auto opener = [&](const SettingsDocument& k, const SettingsDocument& c) -> kestrel::device::image::TextResult {
        const auto text = keys.open_container_metadata(k, c);
        return text ? kestrel::device::image::TextResult{0, *text}
                    : kestrel::device::image::TextResult{kestrel::device::image::k_unreadable_container, {}};
    };
    // The altered container comes back as code 56, while the original opens through the same
    // opener.
    EXPECT_EQ(files.metadata(changed, opener).code, 56);
    EXPECT_TRUE(files.metadata(container, opener).ok());
}

}  // namespace
