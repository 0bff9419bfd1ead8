// SPDX-License-Identifier: MIT
#include "transport/usb_frames.h"

#include <algorithm>

namespace kestrel::transport::usb {

namespace {

// Reads count bytes most significant first: bytes 0x01 0x2C at `at` with count 2 give 300. The
// caller must keep at + count within the span.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

void put_big_endian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int count) {
    // Writes the low count bytes of value, most significant first, so 300 with count 2 becomes
    // 0x01 0x2C; higher bits are dropped.
    for (int i = 0; i < count; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
}

}  // namespace

// Alternate markers and framework capability cover the same range, 2320 to 2361. Meridian frames
// start at 2323, so 2320 to 2322 use alternate markers on standard frames.
bool uses_alternate_markers(std::uint16_t firmware) { return firmware >= 2320 && firmware <= 2361; }
bool meridian_framework_capable(std::uint16_t firmware) { return firmware >= 2320 && firmware < 2362; }
bool uses_meridian_frames(std::uint16_t firmware) { return firmware >= 2323 && firmware < 2362; }

std::vector<std::uint8_t> standard_frame(std::span<const std::uint8_t> payload, std::uint16_t firmware) {
    // A 300-byte payload is longer than 252, so it gets a 1280-byte frame with marker BB 66 (BC 67
    // on alternate firmware), length bytes 01 2C, the payload from byte 4, and zeros after it. A
    // 2000-byte payload is cut to 1276. Exactly 252 bytes still fit a short frame.
    const std::size_t length = std::min(payload.size(), k_max_long_payload);
    const bool is_short = length <= k_max_short_payload;
    std::vector<std::uint8_t> frame(is_short ? k_short_frame_bytes : k_long_frame_bytes, 0);
    const bool alternate = uses_alternate_markers(firmware);
    frame[0] = is_short ? (alternate ? 0xAB : 0xAA) : (alternate ? 0xBC : 0xBB);
    frame[1] = is_short ? (alternate ? 0x56 : 0x55) : (alternate ? 0x67 : 0x66);
    put_big_endian(frame, 2, static_cast<std::uint32_t>(length), 2);
    std::copy_n(payload.begin(), length, frame.begin() + k_frame_header_bytes);
    return frame;
}

ReplyStart standard_reply_start(std::span<const std::uint8_t> first_read) {
    // Only a full 256-byte first read is judged: 99 66 marks a whole reply, 88 A5 a reply that
    // continues.
    if (first_read.size() < k_short_frame_bytes) return ReplyStart::not_a_reply;
    if (first_read[0] == 0x99 && first_read[1] == 0x66) return ReplyStart::complete;
    if (first_read[0] == 0x88 && first_read[1] == 0xA5) return ReplyStart::more_follows;
    return ReplyStart::not_a_reply;
}

std::optional<std::span<const std::uint8_t>> standard_reply_payload(std::span<const std::uint8_t> reply) {
    if (reply.size() < k_frame_header_bytes) return std::nullopt;
    const std::size_t length = big_endian(reply, 2, 2);
    // The device's own length must not reach past the bytes that arrived.
    if (length > reply.size() - k_frame_header_bytes) return std::nullopt;
    return reply.subspan(k_frame_header_bytes, length);
}

std::vector<std::uint8_t> meridian_frame(std::span<const std::uint8_t> payload, std::uint32_t sequence) {
    // Byte 0 is A1, bytes 8-11 hold the sequence, 12-15 the payload length and 16-19 the total
    // size with any pad; the rest of the header is zero. A 32-byte payload makes 64 bytes, padded
    // to 65, with 32 and 65 in the two fields.
    std::size_t size = k_meridian_header_bytes + payload.size();
    // A transfer that fills whole 64-byte packets would need a closing empty
    // packet the device does not expect; one pad byte avoids it.
    if (size % 64 == 0) ++size;
    std::vector<std::uint8_t> frame(size, 0);
    frame[0] = 0xA1;
    put_big_endian(frame, 8, sequence, 4);
    put_big_endian(frame, 12, static_cast<std::uint32_t>(payload.size()), 4);
    put_big_endian(frame, 16, static_cast<std::uint32_t>(size), 4);
    std::copy(payload.begin(), payload.end(), frame.begin() + k_meridian_header_bytes);
    return frame;
}

std::optional<std::span<const std::uint8_t>> meridian_reply_payload(std::span<const std::uint8_t> reply) {
    // The length comes from bytes 12-15 of the header. k_max_meridian_reply is not checked here.
    if (reply.size() < k_meridian_header_bytes || reply[0] != 0xB1) return std::nullopt;
    const std::size_t length = big_endian(reply, 12, 4);
    if (length > reply.size() - k_meridian_header_bytes) return std::nullopt;
    return reply.subspan(k_meridian_header_bytes, length);
}

}  // namespace kestrel::transport::usb
