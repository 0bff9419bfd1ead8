// SPDX-License-Identifier: MIT
#include "wire.h"

#include <algorithm>

#include "support/checksums.h"

namespace kestrel::sim::wire {

namespace {

// The host's short form carries at most this many command bytes.
constexpr std::size_t k_short_frame_limit = 240;

}  // namespace

// Reads type and block as big-endian words from the first four bytes; anything after them is
// ignored, and fewer than four bytes give nullopt.
std::optional<DatagramHeader> parse_header(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4) return std::nullopt;
    return DatagramHeader{static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]),
                          static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3])};
}

std::vector<std::uint8_t> command_datagram(std::uint16_t type, std::uint16_t block, std::uint8_t channel,
                                           std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> out;
    out.reserve(5 + command.size());
    put16(out, type);
    put16(out, block);
    out.push_back(channel);
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

// Just the four header bytes; whether it acknowledges or refuses depends only on the type passed
// in.
std::vector<std::uint8_t> ack_datagram(std::uint16_t type, std::uint16_t block) {
    std::vector<std::uint8_t> out;
    put16(out, type);
    put16(out, block);
    return out;
}

std::vector<std::uint8_t> reply_datagram(std::uint16_t block, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(6 + payload.size());
    put16(out, k_type_data);
    put16(out, block);
    put16(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> serial_command_frame(std::uint8_t channel, std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> out;
    // The short-form length counts itself, the channel and the command, so a 3-byte command gives
    // length 5 and a 6-byte frame; with the 240-byte limit the byte is never 0, the long-form
    // marker.
    if (command.size() <= k_short_frame_limit) {
        out.push_back(static_cast<std::uint8_t>(command.size() + 2));
    } else {
        // The long-form length counts the three header bytes and the channel, so a 300-byte
        // command gives 304.
        out.push_back(0);
        put16(out, static_cast<std::uint16_t>(command.size() + 4));
    }
    // The check byte starts at the channel, the same span SerialFrameParser::feed checks.
    const std::size_t checked_from = out.size();
    out.push_back(channel);
    out.insert(out.end(), command.begin(), command.end());
    out.push_back(support::crc8(std::span(out).subspan(checked_from)));
    return out;
}

std::vector<std::uint8_t> serial_reply_frame(std::span<const std::uint8_t> payload) {
    // Unlike command frames, this length counts only the payload bytes.
    const std::size_t length = std::min<std::size_t>(payload.size(), 0xFFFF);
    std::vector<std::uint8_t> out;
    out.reserve(length + 3);
    // A 5-byte payload is led by {5}; a 300-byte payload by {0, 0x01, 0x2C}.
    if (length >= 1 && length <= 0xFF) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        // An empty reply must use the long form: a lone 0 announces two more length bytes.
        out.push_back(0);
        put16(out, static_cast<std::uint16_t>(length));
    }
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    return out;
}

std::vector<SerialFrame> SerialFrameParser::feed(std::span<const std::uint8_t> bytes,
                                                 std::chrono::steady_clock::time_point now) {
    std::vector<SerialFrame> frames;
    // The gap runs from the last call that brought bytes, since empty calls never move last_byte_;
    // with the default 500 ms, a half frame followed by bytes 600 ms later is discarded before the
    // new bytes join.
    if (!buffer_.empty() && now - last_byte_ > resync_gap_) buffer_.clear();
    if (!bytes.empty()) last_byte_ = now;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

    for (;;) {
        if (buffer_.empty()) break;
        std::size_t header = 1;
        std::size_t length = buffer_[0];
        if (length == 0) {
            if (buffer_.size() < 3) break;
            header = 3;
            length = static_cast<std::size_t>(buffer_[1]) << 8 | buffer_[2];
        }
        // The length counts everything before the check byte, so it must
        // cover the header and the channel byte at least. Anything shorter
        // cannot be resynchronised on; drop the lead byte and look again.
        if (length < header + 1) {
            // The caller sees one invalid frame for each lead byte dropped this way.
            frames.push_back(SerialFrame{});
            buffer_.erase(buffer_.begin());
            continue;
        }
        const std::size_t total = length + 1;
        if (buffer_.size() < total) break;
        const std::span<const std::uint8_t> checked(buffer_.data() + header, length - header);
        SerialFrame frame;
        // A frame with a wrong check byte is still removed whole, trusting its length, and
        // reported invalid with no channel or command.
        frame.valid = support::crc8(checked) == buffer_[length];
        if (frame.valid) {
            frame.channel = checked[0];
            frame.command.assign(checked.begin() + 1, checked.end());
        }
        frames.push_back(std::move(frame));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    }
    return frames;
}

std::optional<std::vector<std::uint8_t>> parse_serial_reply(std::span<const std::uint8_t> bytes,
                                                            std::size_t* consumed) {
    if (bytes.empty()) return std::nullopt;
    std::size_t header = 1;
    std::size_t length = bytes[0];
    if (length == 0) {
        if (bytes.size() < 3) return std::nullopt;
        header = 3;
        length = static_cast<std::size_t>(bytes[1]) << 8 | bytes[2];
    }
    // The frame ends at header + length; a long-form reply {0, 0, 0} gives an empty payload, and
    // consumed is written only when a whole frame is present.
    if (bytes.size() < header + length) return std::nullopt;
    if (consumed) *consumed = header + length;
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(header + length));
}

}  // namespace kestrel::sim::wire
