// SPDX-License-Identifier: MIT
// The blob protocol on the link channel. Every number goes big-endian, and a
// request's very last byte goes with send final byte, which transmits it.
//
// The programmer's answers are not trusted: every status word, length and
// trailer is checked before anything is read or kept, so that a confused or
// hostile device gives an error code instead of a crash or a runaway buffer.
#include "device/blob_protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "device/command_wire.h"
#include "link/link_protocol.h"
#include "support/byte_order.h"
#include "support/checksums.h"

namespace kestrel::device::blob {

namespace {

namespace wire = commands::wire;

constexpr std::uint16_t k_acknowledged = 0xFFFF;
constexpr std::uint16_t k_status_ok = 0;
// A first acknowledgement of exactly this many bytes carries the reply identifier.
constexpr std::uint32_t k_acknowledgement_with_identifier = 8;
constexpr int k_trailer_words = 4;
// Buffer bytes around the payload: code, length, two zeros, closing zero.
constexpr std::size_t k_frame_overhead = 8;
// The bytes before the payload: code, length, two zeros.
constexpr std::size_t k_head_bytes = 7;

// The length travels in four bytes; nothing longer can be described.
bool describable(std::size_t payload_size) {
    return payload_size <= std::numeric_limits<std::uint32_t>::max() - k_frame_overhead - 1;
}

void write_head(std::span<std::uint8_t, k_head_bytes> head, std::uint8_t command, std::size_t payload_size) {
    head[0] = command;
    support::write_be32(head, 1, static_cast<std::uint32_t>(payload_size));
    support::write_be16(head, 5, 0);
}
constexpr std::size_t k_max_chunk_count = 0xFFFFFF;  // sent in three bytes
constexpr std::uint32_t k_reply_reserve_limit = 1u << 20;
constexpr std::size_t k_chunk_head_bytes = 11;

bool read_acknowledgement(link::Link& link) {
    const std::uint16_t first = link.read_word();
    const std::uint16_t second = link.read_word();
    return !link.failed() && first == k_acknowledged && second == k_acknowledged;
}

std::uint32_t read_long(link::Link& link) {
    const std::uint32_t high = link.read_word();
    const std::uint32_t low = link.read_word();
    return high << 16 | low;
}

void queue_three(link::Link& link, std::uint32_t value) {
    link.queue_byte(static_cast<std::uint8_t>(value >> 16));
    link.queue_byte(static_cast<std::uint8_t>(value >> 8));
    link.queue_byte(static_cast<std::uint8_t>(value));
}

int send_short(link::Link& link, std::span<const std::uint8_t> buffer) {
    link.queue_bytes(buffer);
    link.send_final_byte(0, k_send_time_out_ms);
    return link.failed() ? k_failed : k_ok;
}

std::size_t framed_length(std::size_t payload_size) { return k_frame_overhead + payload_size + payload_size % 2; }

// The same bytes as build_buffer() queued straight from the payload: a reply
// is fetched in pieces of a short request each, and a buffer made for each
// would cost an allocation per piece.
int send_short(link::Link& link, std::uint8_t command, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, k_head_bytes> head;
    write_head(head, command, payload.size());
    link.queue_bytes(head);
    link.queue_bytes(payload);
    if (payload.size() % 2 != 0) link.queue_byte(0);
    link.queue_byte(0);
    link.send_final_byte(0, k_send_time_out_ms);
    return link.failed() ? k_failed : k_ok;
}

std::span<const std::uint8_t> chunk_of(std::span<const std::uint8_t> buffer, std::size_t k) {
    const std::size_t offset = k_chunk_bytes * (k - 1);
    return buffer.subspan(offset, std::min(k_chunk_bytes, buffer.size() - offset));
}

// Every chunk's CRC, and the whole buffer's made from them: the bytes are
// read once, however large the upload.
std::vector<std::uint32_t> chunk_crcs(std::span<const std::uint8_t> buffer, std::size_t chunks,
                                      std::uint32_t& whole_crc) {
    std::vector<std::uint32_t> crcs(chunks);
    support::Crc32Joiner whole;
    for (std::size_t k = 1; k <= chunks; ++k) {
        const auto chunk = chunk_of(buffer, k);
        crcs[k - 1] = support::crc32(chunk);
        whole.append(crcs[k - 1], chunk.size());
    }
    whole_crc = whole.value();
    return crcs;
}

int send_long(link::Link& link, std::span<const std::uint8_t> buffer) {
    const std::size_t length = buffer.size();
    const std::size_t chunks = chunk_count(length);
    if (chunks > k_max_chunk_count || length > std::numeric_limits<std::uint32_t>::max()) return k_failed;
    std::uint32_t whole_crc = 0;
    const std::vector<std::uint32_t> crcs = chunk_crcs(buffer, chunks, whole_crc);

    link.queue_byte(code::k_upload_start);
    queue_three(link, static_cast<std::uint32_t>(chunks));
    wire::queue_long(link, static_cast<std::uint32_t>(length));
    queue_three(link, whole_crc >> 8);
    link.send_final_byte(static_cast<std::uint8_t>(whole_crc), k_send_time_out_ms);
    if (link.failed()) return k_failed;

    const std::uint32_t acknowledgement_length = link.reply_length();
    if (!read_acknowledgement(link) || acknowledgement_length != k_acknowledgement_with_identifier) return k_failed;
    link.read_word();
    const auto slot = wire::word_reply(link);
    if (!slot || *slot > k_max_upload_slot) return k_failed;

    for (std::size_t k = 1; k <= chunks; ++k) {
        const std::span<const std::uint8_t> chunk = chunk_of(buffer, k);
        const std::size_t size = chunk.size();
        const bool last = k == chunks;

        // Code, number, size, CRC and slot, then the chunk: two copies into the request.
        std::array<std::uint8_t, k_chunk_head_bytes> head;
        head[0] = code::k_upload_chunk;
        support::write_be16(head, 1, static_cast<std::uint16_t>(k));
        support::write_be16(head, 3, static_cast<std::uint16_t>(size));
        support::write_be32(head, 5, crcs[k - 1]);
        support::write_be16(head, 9, *slot);
        link.queue_bytes(head);
        link.queue_bytes(chunk);
        // The programmer reads one byte past every chunk; the last chunk has
        // nothing after it, so it gets a zero.
        link.queue_byte(last ? std::uint8_t{0} : buffer[k_chunk_bytes * k]);
        if (size % 2 != 0) link.queue_byte(0);
        link.send_final_byte(0, last ? last_chunk_time_out_ms(chunks) : k_send_time_out_ms);
        if (link.failed()) return k_failed;
        if (!last && wire::word_reply(link) != k_acknowledged) return k_failed;
        if (link.failed()) return k_failed;
    }
    return k_ok;
}

// Whether `words` words of a programmer's reply are already here, so that
// one copy reads them and no read can fail. A piece's head and trailer are
// read that way (a 100 KB reply comes in 88 pieces); otherwise, and on other
// links, word by word, so that a short reply fails exactly where it did.
bool whole_words_here(link::Link& link, std::uint32_t words) {
    return link.kind() == link::LinkKind::kestrel && link.reply_pending() >= 2 * words;
}

// A piece's head: status, length (two words), status. The length, or
// nothing for a bad status or a failed link.
std::optional<std::uint32_t> read_piece_head(link::Link& link) {
    if (whole_words_here(link, 4)) {
        std::array<std::uint8_t, 8> head;
        link.read_packed_bytes(head);
        if (support::read_be16(head, 0) != k_status_ok || support::read_be16(head, 6) != k_status_ok)
            return std::nullopt;
        return support::read_be32(head, 2);
    }
    if (link.read_word() != k_status_ok || link.failed()) return std::nullopt;
    const std::uint32_t piece = read_long(link);
    if (link.read_word() != k_status_ok || link.failed()) return std::nullopt;
    return piece;
}

bool read_trailer(link::Link& link) {
    if (whole_words_here(link, k_trailer_words)) {
        std::array<std::uint8_t, 2 * k_trailer_words> trailer;
        link.read_packed_bytes(trailer);
        return std::all_of(trailer.begin(), trailer.end(), [](std::uint8_t b) { return b == 0xFF; });
    }
    for (int i = 0; i < k_trailer_words; ++i) {
        if (link.read_word() != k_acknowledged || link.failed()) return false;
    }
    return true;
}

// One piece of the reply, appended to `text`; k_ok, or the error that stops the retrieval.
int receive_piece(link::Link& link, std::uint32_t identifier, std::uint32_t remaining, std::string& text) {
    std::array<std::uint8_t, 8> request;
    support::write_be32(request, 0, k_piece_bytes);
    support::write_be32(request, 4, identifier);
    if (send(link, code::k_reply_piece, request) != k_ok) return k_failed;

    const std::optional<std::uint32_t> head = read_piece_head(link);
    if (!head) return k_failed;
    const std::uint32_t piece = *head;
    // More than we asked for, or more than the total still owed, is not a
    // piece of this reply; and the reply must really hold the bytes it names,
    // else every read past its end would just fail one by one.
    if (piece > k_piece_bytes || piece > remaining) return k_failed;
    const std::uint32_t words = (piece + 1) / 2;
    if (link.reply_pending() < 2 * words + 2 * k_trailer_words) return k_failed;

    const std::size_t at = text.size();
    text.resize(at + piece);
    link.read_packed_bytes({reinterpret_cast<std::uint8_t*>(text.data()) + at, piece});
    if (!read_trailer(link)) return k_bad_trailer;
    if (!link.reply_ends_here()) return k_failed;
    if (piece == 0) return k_failed;
    return k_ok;
}

}  // namespace

std::vector<std::uint8_t> build_buffer(std::uint8_t command, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    std::vector<std::uint8_t> buffer;
    buffer.reserve(n + k_frame_overhead + 1);
    buffer.resize(k_head_bytes);
    write_head(std::span(buffer).first<k_head_bytes>(), command, n);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    if (n % 2 != 0) buffer.push_back(0);
    buffer.push_back(0);
    return buffer;
}

std::string start_buffer() { return std::string(k_head_bytes, '\0'); }

bool finish_buffer(std::string& buffer, std::uint8_t command) {
    if (buffer.size() < k_head_bytes) return false;
    const std::size_t n = buffer.size() - k_head_bytes;
    if (!describable(n)) return false;
    write_head(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()).first<k_head_bytes>(), command, n);
    if (n % 2 != 0) buffer.push_back('\0');
    buffer.push_back('\0');
    return true;
}

std::size_t chunk_count(std::size_t buffer_length) { return (buffer_length + k_chunk_bytes - 1) / k_chunk_bytes; }

std::uint32_t last_chunk_time_out_ms(std::size_t chunks) {
    return static_cast<std::uint32_t>(chunks / k_chunks_per_block + 1) * k_last_chunk_time_out_per_block_ms;
}

int send(link::Link& link, std::uint8_t command, std::span<const std::uint8_t> payload) {
    if (link.failed() || !describable(payload.size())) return k_failed;
    if (framed_length(payload.size()) <= k_short_buffer_limit) return send_short(link, command, payload);
    return send_buffer(link, build_buffer(command, payload));
}

int send_buffer(link::Link& link, std::span<const std::uint8_t> buffer) {
    if (link.failed() || buffer.empty()) return k_failed;
    return buffer.size() <= k_short_buffer_limit ? send_short(link, buffer) : send_long(link, buffer);
}

int send_buffer(link::Link& link, std::string_view buffer) {
    return send_buffer(link, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
}

Received receive(link::Link& link) {
    if (link.failed()) return {};
    const std::uint32_t acknowledgement_length = link.reply_length();
    if (!read_acknowledgement(link)) return {};
    std::uint32_t identifier = 0;
    if (acknowledgement_length == k_acknowledgement_with_identifier) {
        identifier = read_long(link);
        if (link.failed()) return {};
    }
    // Two words, or four with the identifier: nothing else answers a blob.
    if (!link.reply_ends_here()) return {};

    const std::uint8_t named[] = {static_cast<std::uint8_t>(identifier >> 24), static_cast<std::uint8_t>(identifier >> 16),
                                  static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier)};
    if (send(link, code::k_reply_total, named) != k_ok) return {};
    if (link.read_word() != k_status_ok || link.failed()) return {};
    const auto total = wire::long_reply(link);
    if (!total || *total > k_max_reply_total) return {};

    Received received{k_ok, {}};
    // Room for the claimed total up to a bound: a reply of 100 KB then
    // needs no growing, and a false claim costs no more than the bound.
    received.text.reserve(std::min<std::uint32_t>(*total, k_reply_reserve_limit));
    std::uint32_t arrived = 0;
    while (arrived < *total) {
        const std::size_t before = received.text.size();
        const int result = receive_piece(link, identifier, *total - arrived, received.text);
        if (result != k_ok) return {result, {}};
        arrived += static_cast<std::uint32_t>(received.text.size() - before);
    }
    return received;
}

Received exchange(link::Link& link, std::uint8_t command, std::span<const std::uint8_t> payload) {
    if (send(link, command, payload) != k_ok) return {};
    return receive(link);
}

Received exchange(link::Link& link, std::uint8_t command, std::string_view payload) {
    return exchange(link, command, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace kestrel::device::blob
