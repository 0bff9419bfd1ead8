// SPDX-License-Identifier: MIT
#pragma once

// What a simulated programmer keeps for its JSON channel: properties, error
// descriptions, stored objects, its own debug log, the replies waiting to be
// fetched and an upload in progress, plus scripted misbehaviour for the
// host's hostile-device tests.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim {

// Category and name are kept in lower case: the host may ask in any case.
struct PropertyKey {
    std::int32_t resource = 0;
    std::string category;
    std::string name;
    auto operator<=>(const PropertyKey&) const = default;
};
PropertyKey property_key(std::int32_t resource, std::string_view category, std::string_view name);

struct StoredObject {
    std::string unique_id;
    std::string file_type;
    std::string object_name;
    std::string text;
};

// The programmer's own place in the host's key exchange. A host reads the
// public key and the product number as the properties
// "securityproperties"/"kestrelpublickey" and .../"kestrelproductnumber",
// encrypts an image key's file key to that public key, and the programmer
// opens it with the private half.
struct SecurityModel {
    // Configuration; empty: "KX" and the programmer id in six digits.
    std::string product_number;
    // The key pair, PEM. Made the first time anything needs it (a test may
    // play hundreds of programmers that never see a key), or set beforehand.
    std::string public_key;
    std::string private_key;
};

// Counts ("next N") are used up as the programmer acts.
struct JsonFaults {
    int unparseable_replies = 0;  // the next N prepared replies are not JSON
    int zero_length_pieces = 0;   // the next N pieces claim 0 bytes and carry none
    int bad_trailers = 0;         // the next N pieces end with a trailer word that is not 0xFFFF
    int damage_chunks = 0;        // the next N upload chunks arrive with a flipped byte
    std::optional<std::uint32_t> claimed_total;  // every reply total claims this instead
    std::uint16_t upload_slot = 1;               // the slot every upload is given
};

struct JsonChannelStats {
    std::size_t pieces_sent = 0;
    std::size_t largest_piece = 0;
    std::size_t chunks_received = 0;
    std::size_t largest_chunk = 0;
    std::size_t chunk_crc_failures = 0;
    std::size_t upload_crc_failures = 0;
    std::size_t uploads_completed = 0;
};

struct JsonChannelModel {
    // ---- configuration ----
    std::map<PropertyKey, std::string> properties;
    std::set<PropertyKey> read_only;
    std::map<std::uint32_t, std::string> error_descriptions;
    std::vector<StoredObject> objects;
    SecurityModel security;
    // What the debug properties read while the programmer's log is not asked to change.
    std::string open_mallocs = "0";
    std::string malloc_counters = "balanced";
    JsonFaults faults;

    // ---- run-time state ----
    std::string printf_buffer;
    bool kernel_log = false;
    struct PreparedReply {
        std::string text;
        std::size_t delivered = 0;
    };
    std::map<std::uint32_t, PreparedReply> replies;
    std::uint32_t next_reply_id = 0x00010001;
    std::uint32_t last_reply_id = 0;
    struct Upload {
        std::vector<std::uint8_t> buffer;
        std::size_t length = 0;
        std::uint32_t crc = 0;
        std::size_t chunks = 0;
        std::size_t next_chunk = 1;
        std::uint16_t slot = 0;
    };
    std::optional<Upload> upload;
    JsonChannelStats stats;
};

}  // namespace kestrel::sim
