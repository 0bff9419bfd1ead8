// SPDX-License-Identifier: MIT
#pragma once

// Carries a command code with a payload of any length to the programmer and
// fetches a reply of any length back, over the link channel's word commands.
// Short buffers go in one request; longer ones as CRC-protected chunks. The
// reply waits on the programmer under an identifier and is fetched in pieces.
//
// Everything here acts on the link it is given, under the API lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_protocol.h"

namespace kestrel::device::blob {

inline constexpr int k_ok = 0;
inline constexpr int k_failed = 40;       // missing acknowledgement, bad status, bad slot, short piece, failed link
inline constexpr int k_bad_trailer = 41;  // a piece's closing words were not all 0xFFFF

inline constexpr std::size_t k_short_buffer_limit = 1200;
inline constexpr std::size_t k_chunk_bytes = 1188;
inline constexpr std::uint32_t k_piece_bytes = 1200;
inline constexpr std::uint16_t k_max_upload_slot = 16;
inline constexpr std::uint32_t k_send_time_out_ms = 5000;
inline constexpr std::uint32_t k_last_chunk_time_out_per_block_ms = 8000;
inline constexpr std::size_t k_chunks_per_block = 200;

// The largest reply total we believe. A programmer (or anything pretending to
// be one) that claims more is refused before anything is allocated; room for
// at most 1 MiB of a believed total is made at once, and the text grows
// beyond that only as pieces really arrive.
inline constexpr std::uint32_t k_max_reply_total = 16u << 20;

namespace code {
inline constexpr std::uint8_t k_error_description = 146;
inline constexpr std::uint8_t k_set_property = 148;
inline constexpr std::uint8_t k_property_list = 149;
inline constexpr std::uint8_t k_get_property = 150;
inline constexpr std::uint8_t k_image_list = 160;
inline constexpr std::uint8_t k_memory_information = 161;
inline constexpr std::uint8_t k_image_information = 162;
inline constexpr std::uint8_t k_reply_total = 163;
inline constexpr std::uint8_t k_reply_piece = 164;
inline constexpr std::uint8_t k_image_unique_id = 165;
inline constexpr std::uint8_t k_execution_timing = 166;
inline constexpr std::uint8_t k_special_feature_data = 167;
inline constexpr std::uint8_t k_fatal_error_queue = 168;
inline constexpr std::uint8_t k_json_command = 170;
inline constexpr std::uint8_t k_upload_start = 171;
inline constexpr std::uint8_t k_upload_chunk = 172;
}  // namespace code

// The request buffer: code, payload length (4 bytes), two zeros, the
// payload, a pad byte when the length is odd, and a closing zero.
std::vector<std::uint8_t> build_buffer(std::uint8_t command, std::span<const std::uint8_t> payload);

// The same buffer built in place, for a long payload made as text: the
// caller appends the payload to start_buffer(), and finish_buffer() writes
// the head and the closing bytes, so the payload is never copied into a
// second buffer. False when the payload is too long to describe.
std::string start_buffer();
bool finish_buffer(std::string& buffer, std::uint8_t command);

// Chunk count of a long upload of `buffer_length` bytes.
std::size_t chunk_count(std::size_t buffer_length);
// The final byte's time-out of the last chunk of an upload of `chunks` chunks.
std::uint32_t last_chunk_time_out_ms(std::size_t chunks);

// k_ok or k_failed. The programmer's reply to the (last) request is left for
// the caller to read.
int send(link::Link& link, std::uint8_t command, std::span<const std::uint8_t> payload);
// The same for a buffer already built: in one request up to
// k_short_buffer_limit bytes, else as a long upload.
int send_buffer(link::Link& link, std::span<const std::uint8_t> buffer);
int send_buffer(link::Link& link, std::string_view buffer);

struct Received {
    int result = k_failed;
    std::string text;  // the concatenated pieces; empty unless result is k_ok
};
// Reads the acknowledgement of the request just sent and fetches the reply.
Received receive(link::Link& link);

// send(link) then, when that worked, receive(link).
Received exchange(link::Link& link, std::uint8_t command, std::span<const std::uint8_t> payload);
Received exchange(link::Link& link, std::uint8_t command, std::string_view payload);

}  // namespace kestrel::device::blob
