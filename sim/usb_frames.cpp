// SPDX-License-Identifier: MIT
#include "usb_frames.h"

#include <algorithm>

#include "wire.h"

namespace kestrel::sim::usb {

namespace {

using wire::get16;
using wire::get32;

// A host frame's first two bytes are one of these marker pairs. Replies carry k_reply_complete or
// k_reply_long instead.
constexpr std::uint8_t k_short_marker[2] = {0xAA, 0x55};
constexpr std::uint8_t k_long_marker[2] = {0xBB, 0x66};
constexpr std::uint8_t k_alternate_short_marker[2] = {0xAB, 0x56};
constexpr std::uint8_t k_alternate_long_marker[2] = {0xBC, 0x67};
constexpr std::uint8_t k_reply_complete[2] = {0x99, 0x66};
constexpr std::uint8_t k_reply_long[2] = {0x88, 0xA5};
constexpr std::uint8_t k_meridian_command = 0xA1;
constexpr std::uint8_t k_meridian_reply = 0xB1;

bool starts_with(std::span<const std::uint8_t> bytes, const std::uint8_t (&marker)[2]) {
    return bytes.size() >= 2 && bytes[0] == marker[0] && bytes[1] == marker[1];
}

// Writes the value high byte first over four existing bytes, so out must already hold at least
// at+4 bytes.
void put32_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The pad byte keeps a transfer from ending on a packet boundary, where the
// device would wait for a zero-length packet the host never sends.
std::size_t meridian_transfer_size(std::size_t payload) {
    // For a 32-byte payload the size is 64, a multiple of 64, so it becomes 65. A 33-byte payload
    // gives 65 unchanged.
    const std::size_t size = payload + k_meridian_header;
    return size % 64 == 0 ? size + 1 : size;
}

std::optional<HostFrame> parse_meridian(std::span<const std::uint8_t> frame, std::uint32_t last_sequence) {
    // The sequence must exceed the last accepted one. The transfer field must equal both the
    // padded size derived from length and the actual frame size. For length 100 that is 132 bytes.
    if (frame.size() < k_meridian_header || frame[0] != k_meridian_command) return std::nullopt;
    const std::uint32_t sequence = get32(frame, 8);
    const std::uint32_t length = get32(frame, 12);
    const std::uint32_t transfer = get32(frame, 16);
    if (length == 0 || length > k_meridian_transfer || sequence <= last_sequence) return std::nullopt;
    if (transfer != meridian_transfer_size(length) || frame.size() != transfer) return std::nullopt;
    const auto payload = frame.subspan(k_meridian_header, length);
    // The payload's first byte is the channel and the rest is the command. Length is at least 1,
    // so payload[0] exists.
    return HostFrame{Framing::meridian, sequence, payload[0], {payload.begin() + 1, payload.end()}};
}

std::optional<HostFrame> parse_standard(std::span<const std::uint8_t> frame) {
    // Length sits after the two marker bytes; it must be at least 1 and fit in what follows the
    // header. For a 256-byte frame that is up to 252.
    const std::size_t length = get16(frame, 2);
    if (length == 0 || length > frame.size() - k_frame_header) return std::nullopt;
    const auto payload = frame.subspan(k_frame_header, length);
    return HostFrame{Framing::standard, 0, payload[0], {payload.begin() + 1, payload.end()}};
}

}  // namespace

bool takes_alternate_markers(std::uint16_t firmware) { return firmware >= 2320 && firmware < 2362; }
// The meridian range lies inside the alternate range, so every meridian device also takes the
// alternate markers.
bool takes_meridian_frames(std::uint16_t firmware) { return firmware >= 2323 && firmware < 2362; }

FrameAssembler::Result FrameAssembler::feed(std::span<const std::uint8_t> transfer) {
    if (wanted_ != 0) {
        // Overshooting the awaited size discards the partial frame and reports bad, so the next
        // transfer starts fresh.
        if (gathered_.size() + transfer.size() > wanted_) {
            gathered_.clear();
            wanted_ = 0;
            return {Outcome::bad, {}};
        }
        gathered_.insert(gathered_.end(), transfer.begin(), transfer.end());
        if (gathered_.size() < wanted_) return {};
        // The moved-from vector is cleared explicitly, because a move leaves its contents
        // unspecified.
        const std::vector<std::uint8_t> frame = std::move(gathered_);
        gathered_.clear();
        wanted_ = 0;
        return finish(frame);
    }
    const bool alternate = takes_alternate_markers(firmware_);
    // Checked before the markers, and only for meridian firmware. For other firmware a leading
    // k_meridian_command byte falls through to bad.
    if (takes_meridian_frames(firmware_) && !transfer.empty() && transfer[0] == k_meridian_command) {
        return finish(transfer);
    }
    // Plain markers always work: a host speaks them before it knows the firmware.
    const bool short_marker = starts_with(transfer, k_short_marker) ||
                              (alternate && starts_with(transfer, k_alternate_short_marker));
    const bool long_marker = starts_with(transfer, k_long_marker) ||
                             (alternate && starts_with(transfer, k_alternate_long_marker));
    if (short_marker && transfer.size() == k_short_frame) return finish(transfer);
    if (long_marker && transfer.size() == k_long_frame) return finish(transfer);
    // A long frame sent in pieces starts with a 256-byte transfer. For example, 256 then 1024
    // completes 1280. Later pieces are appended without marker checks.
    if (long_marker && transfer.size() == k_short_frame) {
        gathered_.assign(transfer.begin(), transfer.end());
        wanted_ = k_long_frame;
        return {};
    }
    return {Outcome::bad, {}};
}

FrameAssembler::Result FrameAssembler::finish(std::span<const std::uint8_t> frame) {
    std::optional<HostFrame> parsed =
        frame[0] == k_meridian_command ? parse_meridian(frame, last_sequence_) : parse_standard(frame);
    if (!parsed) return {Outcome::bad, {}};
    // Updated only after a successful parse, so a refused frame leaves the expected sequence
    // unchanged.
    if (parsed->framing == Framing::meridian) last_sequence_ = parsed->sequence;
    return {Outcome::frame, std::move(*parsed)};
}

std::vector<std::uint8_t> reply_frame(Framing framing, std::span<const std::uint8_t> payload, ReplyDamage damage) {
    if (framing == Framing::meridian) {
        // The payload is capped at 16384-32 = 16352 bytes. The header is zero except the marker
        // and the claimed length, and no pad byte is added.
        payload = payload.first(std::min(payload.size(), k_meridian_transfer - k_meridian_header));
        std::vector<std::uint8_t> out(k_meridian_header, 0);
        out[0] = damage == ReplyDamage::wrong_marker ? 0x00 : k_meridian_reply;
        // An overrun claims one byte more than the payload carries.
        const std::size_t claimed = payload.size() + (damage == ReplyDamage::length_overrun ? 1 : 0);
        put32_at(out, 12, static_cast<std::uint32_t>(claimed));
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    payload = payload.first(std::min(payload.size(), k_long_payload));
    // Payloads up to 252 bytes go in a 256-byte frame with the complete marker; longer ones,
    // capped at 1276, go in a 1280-byte frame with the long marker.
    const bool fits_short = payload.size() <= k_short_payload;
    std::vector<std::uint8_t> out(fits_short ? k_short_frame : k_long_frame, 0);
    const auto& marker = fits_short ? k_reply_complete : k_reply_long;
    // The damaged marker bytes match neither reply marker.
    out[0] = damage == ReplyDamage::wrong_marker ? 0x12 : marker[0];
    out[1] = damage == ReplyDamage::wrong_marker ? 0x34 : marker[1];
    // An overrun claims more than the whole frame, not just more than the payload.
    const std::size_t claimed = damage == ReplyDamage::length_overrun ? out.size() + 44 : payload.size();
    // The claimed length is written high byte first.
    out[2] = static_cast<std::uint8_t>(claimed >> 8);
    out[3] = static_cast<std::uint8_t>(claimed);
    std::copy(payload.begin(), payload.end(), out.begin() + k_frame_header);
    return out;
}

}  // namespace kestrel::sim::usb
