// SPDX-License-Identifier: MIT
// The programmer's side of the blob protocol on the link channel: short
// requests in one piece, long uploads in CRC-checked chunks, and replies kept
// under an identifier until the host has fetched them piece by piece.
#include <algorithm>

#include "json_channel.h"
#include "support/checksums.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using wire::get16;
using wire::get32;
using wire::put16;
using wire::put32;

constexpr std::uint8_t k_ack = 0xEE;
constexpr std::uint8_t k_reply_total = 163;
constexpr std::uint8_t k_reply_piece = 164;
constexpr std::uint8_t k_upload_start = 171;
constexpr std::uint8_t k_upload_chunk = 172;
constexpr std::size_t k_frame_overhead = 8;   // code, length, two zeros, closing zero
constexpr std::size_t k_chunk_header = 11;    // code, number, size, CRC, slot
// Pieces are cut to what one reply datagram comfortably carries, whatever the host asks.
constexpr std::size_t k_largest_piece = 4096;
constexpr std::size_t k_largest_upload = 16u << 20;
constexpr std::size_t k_replies_kept = 8;
constexpr std::uint16_t k_not_accepted = 0x0000;

Reply acknowledged(std::vector<std::uint8_t> payload) {
    payload.push_back(k_ack);
    return Reply::of(std::move(payload));
}

Reply words(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> payload;
    for (std::uint16_t value : values) put16(payload, value);
    return acknowledged(std::move(payload));
}

Reply misshapen(ProgrammerState& state) {
    ++state.counters.unknown_requests;
    return Reply::of({0x00});
}

// The answer to the request that completed a blob: its direct words, or the
// acknowledgement with the identifier of a reply now waiting to be fetched.
Reply answer_blob(ProgrammerState& state, std::uint8_t code, std::span<const std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::optional<BlobAnswer> answer = answer_blob_request(state, code, text);
    if (!answer) return misshapen(state);
    if (answer->direct) return acknowledged(std::move(*answer->direct));

    JsonChannelModel& json = state.device.json;
    if (json.faults.unparseable_replies > 0) {
        --json.faults.unparseable_replies;
        answer->prepared = "{\"kxsettings\": {\"truncated";
    }
    const std::uint32_t id = json.next_reply_id++;
    json.replies[id] = {std::move(answer->prepared), 0};
    json.last_reply_id = id;
    while (json.replies.size() > k_replies_kept) json.replies.erase(json.replies.begin());
    return words({0xFFFF, 0xFFFF, static_cast<std::uint16_t>(id >> 16), static_cast<std::uint16_t>(id)});
}

// A whole blob buffer (code, length, zeros, payload, pad, closing zero); nothing when misshapen.
std::optional<std::span<const std::uint8_t>> blob_payload(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < k_frame_overhead) return std::nullopt;
    const std::size_t n = get32(buffer, 1);
    if (n > buffer.size() || buffer.size() != n + k_frame_overhead + n % 2) return std::nullopt;
    return buffer.subspan(7, n);
}

// A short blob: the buffer and then the final zero.
Reply short_blob(ProgrammerState& state, const Request& request) {
    const auto bytes = request.bytes;
    if (bytes.size() < k_frame_overhead + 1 || bytes.back() != 0) return misshapen(state);
    const auto payload = blob_payload(bytes.first(bytes.size() - 1));
    if (!payload) return misshapen(state);
    return answer_blob(state, request.code(), *payload);
}

JsonChannelModel::PreparedReply* find_reply(JsonChannelModel& json, std::uint32_t id) {
    // Identifier 0: a host that did not get one means the reply just prepared.
    if (id == 0) id = json.last_reply_id;
    const auto found = json.replies.find(id);
    return found == json.replies.end() ? nullptr : &found->second;
}

Reply reply_total(ProgrammerState& state, const Request& request) {
    if (request.bytes.size() < 2) return misshapen(state);
    const auto payload = blob_payload(request.bytes.first(request.bytes.size() - 1));
    if (!payload || payload->size() != 4) return misshapen(state);
    JsonChannelModel& json = state.device.json;
    const auto* reply = find_reply(json, get32(*payload, 0));
    if (reply == nullptr) return words({0x0001, 0, 0});
    const std::uint32_t total = json.faults.claimed_total.value_or(static_cast<std::uint32_t>(reply->text.size()));
    return words({0x0000, static_cast<std::uint16_t>(total >> 16), static_cast<std::uint16_t>(total)});
}

Reply reply_piece(ProgrammerState& state, const Request& request) {
    if (request.bytes.size() < 2) return misshapen(state);
    const auto payload = blob_payload(request.bytes.first(request.bytes.size() - 1));
    if (!payload || payload->size() != 8) return misshapen(state);
    JsonChannelModel& json = state.device.json;
    auto* reply = find_reply(json, get32(*payload, 4));
    if (reply == nullptr) return words({0x0001});

    std::size_t piece = std::min<std::size_t>({get32(*payload, 0), k_largest_piece,
                                               reply->text.size() - reply->delivered});
    if (json.faults.zero_length_pieces > 0) {
        --json.faults.zero_length_pieces;
        piece = 0;
    }
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(piece));
    put16(out, 0);
    out.insert(out.end(), reply->text.begin() + static_cast<std::ptrdiff_t>(reply->delivered),
               reply->text.begin() + static_cast<std::ptrdiff_t>(reply->delivered + piece));
    if (piece % 2 != 0) out.push_back(0);
    const bool bad_trailer = json.faults.bad_trailers > 0;
    if (bad_trailer) --json.faults.bad_trailers;
    for (int i = 0; i < 4; ++i) put16(out, bad_trailer && i == 3 ? 0x0000 : 0xFFFF);

    reply->delivered += piece;
    ++json.stats.pieces_sent;
    json.stats.largest_piece = std::max(json.stats.largest_piece, piece);
    return acknowledged(std::move(out));
}

// 171, chunk count (3 bytes), buffer length, whole-buffer CRC.
Reply upload_start(ProgrammerState& state, const Request& request) {
    const auto bytes = request.bytes;
    if (bytes.size() != 12) return misshapen(state);
    JsonChannelModel& json = state.device.json;
    const std::size_t chunks = std::size_t{bytes[1]} << 16 | std::size_t{bytes[2]} << 8 | bytes[3];
    const std::size_t length = get32(bytes, 4);
    json.upload.reset();
    if (length > k_largest_upload || chunks == 0 || chunks != (length + 1187) / 1188) return words({0, 0, 0, 0});
    JsonChannelModel::Upload upload;
    upload.buffer.reserve(length);
    upload.length = length;
    upload.crc = get32(bytes, 8);
    upload.chunks = chunks;
    upload.slot = json.faults.upload_slot;
    json.upload = std::move(upload);
    return words({0xFFFF, 0xFFFF, 0x0000, json.faults.upload_slot});
}

// 172, number, size, chunk CRC, slot, the bytes, one byte more, a pad byte
// when the size is odd, and the final zero.
Reply upload_chunk(ProgrammerState& state, const Request& request) {
    const auto bytes = request.bytes;
    JsonChannelModel& json = state.device.json;
    if (bytes.size() < k_chunk_header + 2) return misshapen(state);
    const std::size_t number = get16(bytes, 1);
    const std::size_t size = get16(bytes, 3);
    const bool last = json.upload && number == json.upload->chunks;
    // The last chunk is answered with the words the host takes for the blob's acknowledgement.
    const Reply refused = last ? words({k_not_accepted, k_not_accepted}) : words({k_not_accepted});
    if (bytes.size() != k_chunk_header + size + 1 + size % 2 + 1) return misshapen(state);
    if (!json.upload || number != json.upload->next_chunk || get16(bytes, 9) != json.upload->slot ||
        json.upload->buffer.size() + size > json.upload->length) {
        json.upload.reset();
        return refused;
    }
    std::vector<std::uint8_t> chunk(bytes.begin() + k_chunk_header, bytes.begin() + k_chunk_header + size);
    if (json.faults.damage_chunks > 0 && !chunk.empty()) {
        --json.faults.damage_chunks;
        chunk[chunk.size() / 2] ^= 0x01;
    }
    ++json.stats.chunks_received;
    json.stats.largest_chunk = std::max(json.stats.largest_chunk, size);
    if (support::crc32(chunk) != get32(bytes, 5)) {
        ++json.stats.chunk_crc_failures;
        json.upload.reset();
        return refused;
    }
    json.upload->buffer.insert(json.upload->buffer.end(), chunk.begin(), chunk.end());
    ++json.upload->next_chunk;
    if (!last) return words({0xFFFF});

    const std::vector<std::uint8_t> buffer = std::move(json.upload->buffer);
    const std::uint32_t crc = json.upload->crc;
    json.upload.reset();
    if (support::crc32(buffer) != crc) {
        ++json.stats.upload_crc_failures;
        return refused;
    }
    const auto payload = blob_payload(buffer);
    if (!payload) return refused;
    ++json.stats.uploads_completed;
    return answer_blob(state, buffer[0], *payload);
}

}  // namespace

void add_json_channel(CommandTable& table) {
    constexpr std::uint8_t ch = k_channel_link;
    for (std::uint8_t code : {134, 146, 148, 149, 150, 160, 161, 162, 165, 166, 167, 168, 170})
        table.set(ch, code, short_blob);
    table.set(ch, k_reply_total, reply_total);
    table.set(ch, k_reply_piece, reply_piece);
    table.set(ch, k_upload_start, upload_start);
    table.set(ch, k_upload_chunk, upload_chunk);
}

}  // namespace kestrel::sim
