// SPDX-License-Identifier: MIT
// The simulated programmer as the receiver of encrypted containers: an image
// key delivered to its own key pair, and an encrypted image uploaded while
// its image store is open. The documents are built here with the encryption
// companion, the way a host builds them, and sent over the datagram face.
// Runs only inside the test network namespace (tools/netns-run).

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "device/family_public_key.h"
#include "device_model.h"
#include "image_host.h"
#include "common/encryption_calls.h"
#include "support/checksums.h"

namespace kestrel::sim {
namespace {

using testing::as_stored;
using testing::Bytes;
using testing::ImageHost;
using testing::Json;
using testing::plain_image;
using testing::text_bytes;
using namespace kestrel::test::kx;

// Both the simulated programmer and the ImageHost talk to this address.
constexpr const char* k_ip = "127.0.0.2";
// The media byte sent with command 9 when open_store opens the image store.
constexpr std::uint8_t k_internal = 1;

// ---- what a host builds, from the companion's functions ----

// A text and its terminating zero, RSA-encrypted to `public_key`, in base64.
std::string rsa_text(const std::string& text, const std::string& public_key) {
    // The terminating zero is encrypted too (size + 1 bytes). A failed encryption turns into the
    // base64 of no bytes rather than an error.
    return base64(rsa(true, Bytes(text.c_str(), text.c_str() + text.size() + 1), public_key).value_or(Bytes{}));
}

std::int32_t crc_field(const std::string& text) {
    // The CRC-32 is cast to a signed value, so a CRC above 0x7FFFFFFF appears as a negative number
    // in the JSON.
    return static_cast<std::int32_t>(support::crc32(text_bytes(text)));
}

// The host's envelope around `text`, AES-encrypted and in base64.
std::string seal(const std::string& text, const AesKey& key) {
    // A 32-byte header (eight words) plus the text, rounded up to the AES block of 16. For
    // example, a 10-byte text gives (10+47)/16*16 = 48: 32 header bytes, 10 text bytes and 6
    // zeros.
    const std::size_t framed_length = (text.size() + 47) / 16 * 16;
    Bytes framed;
    // Fixed words fill the leading slots, so the same text and key always produce the same
    // envelope.
    for (std::uint32_t random : {7u, 1234567u, 2147483646u, 0u}) wire::put32(framed, random);
    wire::put32(framed, 0xAB450001);
    wire::put32(framed, static_cast<std::uint32_t>(framed_length));
    wire::put32(framed, static_cast<std::uint32_t>(text.size()));
    wire::put32(framed, support::crc32(text_bytes(text)));
    framed.insert(framed.end(), text.begin(), text.end());
    // The zeros added here pad the text out to framed_length; the length word written above still
    // holds the unpadded size.
    framed.resize(framed_length, 0);
    return base64(aes(true, framed, key).value_or(Bytes{}));
}

Json overview(const std::string& unique_id, const std::string& file_type, const std::string& object_name) {
    return {{"overviewformatversion", 1}, {"uniqueid", unique_id},     {"objectname", object_name},
            {"filetype", file_type},      {"lastsavedfilename", ""}, {"lastsaveddateandtime", 0}};
}

// The unique_id and public_key are what a container needs in order to be addressed to this key;
// the text is the whole key document, which the programmer should keep once it is delivered.
struct ImageKey {
    std::string unique_id;
    std::string public_key;
    std::string text;
};

// An image key document with its "keys" set: the key pair's private half
// sealed with K, and K encrypted to the programmer family's key.
ImageKey new_image_key(const std::string& unique_id) {
    // The private half of the new key pair is sealed with k, and k itself is RSA-encrypted to the
    // family key with its IV left in the clear. The settings key comes from a second, independent
    // AES key.
    const RsaPair pair = new_rsa_pair();
    const AesKey k = new_aes_key();
    Json document;
    document["kxsettings"]["overview"] = overview(unique_id, "kximagekey", "Line 4 key");
    document["kxsettings"]["keys"] = {
        {"kximagekey_version", 1},
        {"keyfile_asym_public_key", pair.public_key},
        {"keyfile_asym_private_key_enc", seal(pair.private_key, k)},
        {"keyfile_sym_key_kestrel_enc", rsa_text(k.key, device::encryption::k_family_public_key)},
        {"keyfile_sym_iv_kestrel", k.iv},
        {"keyfile_sym_settings_key", new_aes_key().key},
    };
    return {unique_id, pair.public_key, document.dump()};
}

// A container of `content` for one recipient (prefix "kxkeyfile", no suffix).
Json new_container(const std::string& content, const std::string& type, const std::string& identifier,
                   const std::string& recipient_id, const std::string& recipient_public_key) {
    // A fresh file key seals the content, and only that key is RSA-encrypted to the recipient. The
    // two CRCs cover the plain content and the sealed base64 text.
    const AesKey file_key = new_aes_key();
    const std::string file = seal(content, file_key);
    Json document;
    Json& settings = document["kxsettings"];
    // Every container carries the same overview id; the object it is stored under comes from
    // file_info's encryptedfile_uniqueid.
    settings["overview"] = overview("enc-0000002A-00000007-65000000", "encryptedfile", "container");
    settings["file_info"] = {
        {"encryptedfile_formatversion", 1}, {"encryptedfile_type", type}, {"encryptedfile_uniqueid", identifier}};
    settings["encryption_info"] = {
        {"encryption_status", "encrypted"},
        {"kxkeyfile_random_sym_iv", file_key.iv},
        {"number_of_keys", 1},
        {"kxkeyfile_uniqueid", recipient_id},
        {"kxkeyfile_objectname", "recipient"},
        {"kxkeyfile_lastsavedfilename", ""},
        {"kxkeyfile_random_sym_key_enc", rsa_text(file_key.key, recipient_public_key)},
    };
    settings["binary_data"] = {{"file", file}, {"file_1_crc", crc_field(content)}, {"file_2_crc", crc_field(file)}};
    return document;
}

// ---- the programmer ----

class EncryptedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ProgrammerConfig config;
        config.ip = k_ip;
        // The product number is read back through security_property, and deliver uses it as the
        // suffix of the programmer's recipient id.
        config.device.json.security.product_number = "KX-LINE4-0007";
        id_ = sim_.add_programmer(config);
    }

    Json json_command(Json command) {
        Json request;
        request["kxsettings"]["json_cmd"] = std::move(command);
        // The command goes inside kxsettings.json_cmd as blob 170. A reply without a json_response
        // object becomes an empty object, so value("errorcode", -1) yields -1.
        const Json reply = host_.document(170, text_bytes(request.dump()));
        const Json* response = ImageHost::find(reply, {"kxsettings", "json_response"});
        return response != nullptr && response->is_object() ? *response : Json::object();
    }

    // The channel carries files in base64 without padding.
    int add_object(const Json& document) { return add_file(unpadded(base64(text_bytes(document.dump())))); }
    // The file is sent together with its length in characters, so any padding or line break counts
    // toward filesize.
    int add_file(const std::string& file) {
        const Json response = json_command({{"command", "add_object"}, {"filesize", file.size()}, {"file", file}});
        return response.value("errorcode", -1);
    }
    static std::string unpadded(std::string text) {
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    }

    std::vector<std::string> listed_objects() {
        const Json response = json_command({{"command", "get_list_of_objects"}, {"filetype", ""}});
        std::vector<std::string> ids;
        // The reply numbers its entries from 1 as "<k>_uniqueid", and number_of_items gives the
        // count; a missing entry becomes an empty id.
        for (int k = 1; k <= response.value("number_of_items", 0); ++k)
            ids.push_back(response.value(std::to_string(k) + "_uniqueid", std::string()));
        return ids;
    }

    // Resource 0 is the programmer itself. Blob 150 prepares the answer, and an empty string
    // stands for no reply.
    std::string security_property(const std::string& name) {
        const Json request = {{"kxsettings",
                               {{"sap_get_property_value",
                                 {{"resource_or_image_id", 0},
                                  {"category_name", "SecurityProperties"},
                                  {"property_name", name}}}}}};
        return host_.prepared(150, text_bytes(request.dump())).value_or("");
    }

    // The image key, delivered as a host delivers it: to the programmer's own public key.
    int deliver(const ImageKey& key) {
        // The recipient id ends in the configured product number, and the public key is fetched
        // from the programmer on every delivery instead of being cached.
        return add_object(new_container(key.text, "kximagekey", key.unique_id, "kxi-00000000-00000001-KX-LINE4-0007",
                                        security_property("KestrelPublicKey")));
    }

    Json image_container(const std::string& image_file_text, const ImageKey& key) {
        // The image is addressed to the image key, not to the programmer, so the key must have
        // been delivered first.
        return new_container(image_file_text, "ESAP", "esap-1", key.unique_id, key.public_key);
    }

    // Command 9 with a size of 0 kilobytes; success is an acknowledged reply with no payload.
    void open_store() { EXPECT_TRUE(host_.link({9, k_internal, 0, 0}).empty()); }

    Simulator sim_;
    // Declared before host_, so it is already built when host_ takes a reference to it.
    testing::UdpPeer peer_;
    ImageHost host_{peer_, k_ip};
    int id_ = 0;
};

TEST_F(EncryptedObjects, AnImageKeyDeliveredToTheProgrammerIsKeptListedAndDeleted) {
    EXPECT_EQ(security_property("KestrelProductNumber"), "KX-LINE4-0007");
    const std::string public_key = security_property("KestrelPublicKey");
    // rfind at position 0 checks only whether the text starts with the PEM public-key header.
    EXPECT_EQ(public_key.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << public_key;
    EXPECT_EQ(security_property("KestrelPublicKey"), public_key) << "one key pair for the programmer's life";

    const ImageKey key = new_image_key("kxi-0000ABCD-00001234-65000000");
    ASSERT_EQ(deliver(key), 0);
    EXPECT_EQ(listed_objects(), std::vector<std::string>{key.unique_id});
    // The stored object holds the decrypted key document, not the container that carried it.
    sim_.with_state(id_, [&](ProgrammerState& state) {
        ASSERT_EQ(state.device.json.objects.size(), 1u);
        EXPECT_EQ(state.device.json.objects[0].text, key.text) << "kept opened";
        EXPECT_EQ(state.device.json.objects[0].file_type, "kximagekey");
    });

    // A key encrypted to some other programmer's key pair is refused and not kept.
    const ImageKey stray = new_image_key("kxi-0000ABCD-00001234-65000001");
    // The container is encrypted to a fresh key pair, so the programmer cannot open it with its
    // own private key.
    EXPECT_NE(add_object(new_container(stray.text, "kximagekey", stray.unique_id, "other", new_rsa_pair().public_key)), 0);
    EXPECT_EQ(listed_objects(), std::vector<std::string>{key.unique_id});

    EXPECT_EQ(json_command({{"command", "delete_object"}, {"uniqueid", key.unique_id}}).value("errorcode", -1), 0);
    EXPECT_TRUE(listed_objects().empty());
}

TEST_F(EncryptedObjects, AnEncryptedImageIsStoredAsThePlainImageWouldBe) {
    const ImageKey key = new_image_key("kxi-00000001-00000002-65000000");
    ASSERT_EQ(deliver(key), 0);
    const Bytes plain = plain_image("Encrypted motor", {1500, 333});
    const std::string file_text = image_maker::file_text(image_maker::scramble(plain));

    open_store();
    ASSERT_EQ(add_object(image_container(file_text, key)), 0);
    // Command 51 reports 0 when nothing went wrong while storing; 14 then finishes the store and
    // must return the accepted word.
    EXPECT_EQ(host_.word({51}), 0);
    ASSERT_EQ(host_.word({14}), testing::k_accepted_word);

    // Command 27 returns the number of stored images, and command 28 with 1 selects the new image.
    EXPECT_EQ(host_.word({27}), 1);
    EXPECT_EQ(host_.description(1), "Encrypted motor");
    EXPECT_TRUE(host_.link({28, 1}).empty());
    // Command 30 gives the image's address. The bytes read there must equal the decrypted plain
    // image with each block's mutable byte changed, which is what storing the plain image yields.
    EXPECT_EQ(host_.read(host_.double_word({30}), plain.size()), as_stored(plain));
}

TEST_F(EncryptedObjects, AnEncryptedImageThatCannotBeOpenedStoresNothing) {
    const ImageKey key = new_image_key("kxi-00000001-00000002-65000000");
    ASSERT_EQ(deliver(key), 0);
    const std::string file_text = image_maker::file_text(image_maker::scramble(plain_image("Secret", {200})));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool store_open = true;
    };
    const std::vector<Case> cases = {
        {"one character of the encrypted file changed, its CRC made to match",
         [](Json& c) {
             std::string file = c["kxsettings"]["binary_data"]["file"];
             // Swapping in 'A' or 'B' keeps the character inside the base64 alphabet yet always
             // changes it. Recomputing file_2_crc leaves only the decryption and content checks
             // able to catch the change.
             file[file.size() / 2] = file[file.size() / 2] == 'A' ? 'B' : 'A';
             c["kxsettings"]["binary_data"]["file"] = file;
             c["kxsettings"]["binary_data"]["file_2_crc"] = crc_field(file);
         }},
        {"CRC of the content wrong", [](Json& c) { c["kxsettings"]["binary_data"]["file_1_crc"] = 12345; }},
        {"CRC of the stored text wrong", [](Json& c) { c["kxsettings"]["binary_data"]["file_2_crc"] = 12345; }},
        {"key never delivered", [](Json& c) { c["kxsettings"]["encryption_info"]["kxkeyfile_uniqueid"] = "kxi-none"; }},
        {"no image store open", [](Json&) {}, false},
    };
    for (const Case& c : cases) {
        Json container = image_container(file_text, key);
        c.change(container);
        // The store is opened again for each case because a refused object must not leave it
        // usable for the next case.
        if (c.store_open) open_store();
        EXPECT_NE(add_object(container), 0) << c.name;
        if (c.store_open) {
            EXPECT_NE(host_.word({51}), 0) << c.name << ": the host learns of it before finishing";
            EXPECT_NE(host_.word({14}), testing::k_accepted_word) << c.name;
        }
        // Whatever the failure, the image count stays at 0.
        EXPECT_EQ(host_.word({27}), 0) << c.name;
    }
    open_store();
    // After every refusal a correct container is still accepted, which shows the delivered key was
    // kept.
    EXPECT_EQ(add_object(image_container(file_text, key)), 0) << "the key is still there and the store usable";
}

// A strict programmer takes only the standard alphabet: padding or a line
// break in the file is a bad request, and nothing is stored.
TEST_F(EncryptedObjects, AFileWithPaddingOrLineBreaksIsRefused) {
    Json document;
    document["kxsettings"]["overview"] = {{"uniqueid", "doc-1"}, {"filetype", "note"}, {"objectname", "n"}};
    // Lengths that need two pad characters, one, and none.
    for (const std::string& filler : {std::string("a"), std::string("ab"), std::string("abc")}) {
        // The length of the object name shifts the document's length, and with it how many pad
        // characters base64 needs.
        document["kxsettings"]["overview"]["objectname"] = filler;
        const std::string padded = base64(text_bytes(document.dump()));
        const std::string plain = unpadded(padded);
        // When no padding was needed the padded and unpadded forms are the same, and that case is
        // not sent as padded.
        if (padded != plain) {
            EXPECT_NE(add_file(padded), 0) << padded;
        }
        // A CRLF is placed after the first eight characters.
        EXPECT_NE(add_file(plain.substr(0, 8) + "\r\n" + plain.substr(8)), 0) << "a line break";
        EXPECT_TRUE(listed_objects().empty()) << "nothing stored";
        EXPECT_EQ(add_file(plain), 0) << plain;
        EXPECT_EQ(listed_objects(), std::vector<std::string>{"doc-1"});
        // The object is deleted so the next pass starts with an empty list.
        EXPECT_EQ(json_command({{"command", "delete_object"}, {"uniqueid", "doc-1"}}).value("errorcode", -1), 0);
    }
}

}  // namespace
}  // namespace kestrel::sim
