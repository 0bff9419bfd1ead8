// SPDX-License-Identifier: MIT
#pragma once

// The host's side of the image store over the datagram face, written out
// byte for byte from the wire shapes: word commands on the link channel,
// interface requests, and short blobs with their replies fetched piece by
// piece. A lossy link is met the way the SDK meets it: the same block, the
// same bytes, sent again until its reply arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_maker.h"
#include "simulator.h"
#include "udp_peer.h"
#include "wire.h"

namespace kestrel::sim::testing {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

inline constexpr std::uint8_t k_ack_byte = 0xEE;
inline constexpr std::uint16_t k_accepted_word = 0xFFFF;

class ImageHost {
public:
    ImageHost(UdpPeer& peer, std::string ip) : peer_(peer), ip_(std::move(ip)) {}

    // How long to wait for a reply before sending the block again, and how often.
    std::chrono::milliseconds resend_after{2000};
    int attempts = 1;

    // The reply of one request; nothing when no attempt got one.
    std::optional<Bytes> exchange(std::uint8_t channel, const Bytes& command) {
        const std::uint16_t block = next_block_++;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            peer_.send(ip_, block, channel, command, attempt == 0 ? wire::k_type_data : wire::k_type_data_resent);
            const auto deadline = std::chrono::steady_clock::now() + resend_after;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                const auto datagram = peer_.receive(std::max(left, std::chrono::milliseconds(1)));
                if (!datagram) break;
                if (datagram->type() == wire::k_type_data && datagram->block() == block) return datagram->payload();
            }
        }
        return std::nullopt;
    }

    // A word command's payload, without the acknowledgement byte that must end it.
    Bytes link(const Bytes& command) {
        const auto reply = exchange(k_channel_link, command);
        if (!reply || reply->empty() || reply->back() != k_ack_byte) {
            ADD_FAILURE() << "command " << int(command.at(0)) << " got no acknowledged reply";
            return {};
        }
        return Bytes(reply->begin(), reply->end() - 1);
    }

    std::uint16_t word(const Bytes& command) {
        const Bytes reply = link(command);
        EXPECT_EQ(reply.size(), 2u) << "command " << int(command.at(0));
        return reply.size() == 2 ? wire::get16(reply, 0) : 0;
    }

    // Two words read as one 32-bit value.
    std::uint32_t double_word(const Bytes& command) {
        const Bytes reply = link(command);
        EXPECT_EQ(reply.size(), 4u) << "command " << int(command.at(0));
        return reply.size() == 4 ? wire::get32(reply, 0) : 0;
    }

    Bytes interface(const Bytes& command) { return exchange(k_channel_interface, command).value_or(Bytes{}); }

    // A short blob's words: the answer to the request that completed it.
    Bytes blob(std::uint8_t code, const Bytes& payload) {
        Bytes request = blob_frame(code, payload);
        request.push_back(0);
        return link(request);
    }

    // A blob whose answer is a prepared document: fetched whole and parsed.
    Json document(std::uint8_t code, const Bytes& payload) {
        const auto text = prepared(code, payload);
        return text ? Json::parse(*text, nullptr, false) : Json{};
    }

    // A blob's prepared reply as text, fetched in one piece.
    std::optional<std::string> prepared(std::uint8_t code, const Bytes& payload) {
        const Bytes answer = blob(code, payload);
        if (answer.size() != 8 || wire::get32(answer, 0) != 0xFFFFFFFF) {
            ADD_FAILURE() << "blob " << int(code) << " prepared no reply";
            return std::nullopt;
        }
        const Bytes id(answer.begin() + 4, answer.end());
        Bytes total_request = blob_frame(163, id);
        total_request.push_back(0);
        const Bytes total = link(total_request);
        if (total.size() != 6 || wire::get16(total, 0) != 0) return std::nullopt;
        const std::uint32_t size = wire::get32(total, 2);
        Bytes piece_payload;
        wire::put32(piece_payload, size);
        piece_payload.insert(piece_payload.end(), id.begin(), id.end());
        Bytes piece_request = blob_frame(164, piece_payload);
        piece_request.push_back(0);
        const Bytes piece = link(piece_request);
        if (piece.size() < 8 + size) return std::nullopt;
        return std::string(piece.begin() + 8, piece.begin() + 8 + size);
    }

    // 9 (adding) or 6 (replacing), the scrambled bytes in blocks, then 14 or
    // 8. Returns the finish word, or 0xFFFF after a close.
    std::uint16_t store(std::uint8_t media, const Bytes& scrambled, bool replace = false,
                        std::size_t block_bytes = 777) {
        const auto kb = static_cast<std::uint16_t>((scrambled.size() + 1023) / 1024);
        EXPECT_TRUE(link({static_cast<std::uint8_t>(replace ? 6 : 9), media, std::uint8_t(kb >> 8), std::uint8_t(kb)})
                        .empty());
        for (std::size_t at = 0; at < scrambled.size(); at += block_bytes) {
            const std::size_t n = std::min(block_bytes, scrambled.size() - at);
            EXPECT_EQ(word(data_block(std::span(scrambled).subspan(at, n))), k_accepted_word) << "block at " << at;
        }
        if (replace) {
            EXPECT_TRUE(link({8}).empty());
            return k_accepted_word;
        }
        return word({14});
    }

    static Bytes data_block(std::span<const std::uint8_t> bytes) {
        Bytes command = {7};
        wire::put16(command, static_cast<std::uint16_t>(bytes.size()));
        command.insert(command.end(), bytes.begin(), bytes.end());
        return command;
    }

    // The image memory through command 2, `piece` bytes a request.
    Bytes read(std::uint32_t address, std::size_t count, std::size_t piece = 999) {
        Bytes out;
        while (out.size() < count) {
            const std::size_t n = std::min(piece, count - out.size());
            Bytes command = {2};
            wire::put32(command, address + static_cast<std::uint32_t>(out.size()));
            wire::put16(command, static_cast<std::uint16_t>(n));
            const Bytes words = link(command);
            EXPECT_EQ(words.size(), n + n % 2);
            if (words.size() < n) return out;
            out.insert(out.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
    }

    // The same memory through interface request 0x28.
    Bytes read_interface(std::uint32_t address, std::size_t count, std::size_t piece = 4096) {
        Bytes out;
        while (out.size() < count) {
            const std::size_t n = std::min(piece, count - out.size());
            Bytes command = {0x28};
            wire::put32(command, address + static_cast<std::uint32_t>(out.size()));
            wire::put32(command, static_cast<std::uint32_t>(n));
            const Bytes bytes = interface(command);
            EXPECT_EQ(bytes.size(), n);
            if (bytes.size() != n) return out;
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }

    std::string description(std::uint8_t number) {
        const Bytes text = link({50, number});
        return std::string(text.begin(), text.end());
    }

    std::string identifier(std::uint8_t number) {
        const Json reply = document(165, {number});
        const auto* id = find(reply, {"kxsettings", "image_unique_id_from_ufkestrel", "image_unique_id"});
        return id && id->is_string() ? id->get<std::string>() : std::string();
    }

    static const Json* find(const Json& document, std::initializer_list<const char*> path) {
        const Json* at = &document;
        for (const char* name : path) {
            if (!at->is_object() || !at->contains(name)) return nullptr;
            at = &(*at)[name];
        }
        return at;
    }

private:
    // Code, payload length, two zeros, the payload, a pad byte when odd, the closing zero.
    static Bytes blob_frame(std::uint8_t code, const Bytes& payload) {
        Bytes frame = {code};
        wire::put32(frame, static_cast<std::uint32_t>(payload.size()));
        frame.insert(frame.end(), {0, 0});
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (payload.size() % 2 != 0) frame.push_back(0);
        frame.push_back(0);
        return frame;
    }

    UdpPeer& peer_;
    std::string ip_;
    std::uint16_t next_block_ = 1;
};

// A plain image with a description and target blocks of the given sizes.
inline Bytes plain_image(const std::string& description, std::initializer_list<std::size_t> block_sizes,
                         std::uint32_t seed = 1) {
    image_maker::ImageSpec spec;
    spec.description = description;
    for (std::size_t size : block_sizes) spec.blocks.push_back(image_maker::pattern(size, seed++));
    return image_maker::build_image(spec);
}

// What a programmer holds once it has stored `plain`: the mutable byte of
// every block changed.
inline Bytes as_stored(Bytes plain) {
    for (std::size_t offset : image_maker::block_offsets(plain))
        plain[offset + 24] ^= 0x5A;
    return plain;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace kestrel::sim::testing
