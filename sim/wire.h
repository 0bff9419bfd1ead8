// SPDX-License-Identifier: MIT
#pragma once

// Byte layouts of the datagram and serial faces, both directions: the
// simulator uses the device side, tests use the host side to play the SDK.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::sim::wire {

inline constexpr std::uint16_t k_type_data = 3;
inline constexpr std::uint16_t k_type_ack = 4;
inline constexpr std::uint16_t k_type_nak = 6;
inline constexpr std::uint16_t k_type_data_resent = 7;

// Every integer on every face is big-endian.
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}
inline std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{get16(bytes, at)} << 16 | get16(bytes, at + 2);
}

// The host takes at most this many bytes of any datagram: the largest
// payload (8192 bytes) behind its 6-byte header.
inline constexpr std::size_t k_host_datagram_limit = 8192 + 6;

struct DatagramHeader {
    std::uint16_t type = 0;
    std::uint16_t block = 0;
};

std::optional<DatagramHeader> parse_header(std::span<const std::uint8_t> datagram);

// Host to programmer: type, block, channel, command bytes.
std::vector<std::uint8_t> command_datagram(std::uint16_t type, std::uint16_t block, std::uint8_t channel,
                                           std::span<const std::uint8_t> command);
// Programmer to host: ACK or NAK of a block.
std::vector<std::uint8_t> ack_datagram(std::uint16_t type, std::uint16_t block);
// Programmer to host: type 3, block, two bytes the host skips, payload.
std::vector<std::uint8_t> reply_datagram(std::uint16_t block, std::span<const std::uint8_t> payload);

// Host to programmer serial frame: short form up to 240 command bytes, long
// form above; the check byte covers the channel and command bytes only.
std::vector<std::uint8_t> serial_command_frame(std::uint8_t channel, std::span<const std::uint8_t> command);
// Programmer to host: length byte, or 0 and a 16-bit length, then payload.
// Payloads longer than 65535 bytes are cut to that.
std::vector<std::uint8_t> serial_reply_frame(std::span<const std::uint8_t> payload);

struct SerialFrame {
    bool valid = false;  // false: check byte or length wrong; the frame is dropped
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> command;
};

// Reassembles host frames from a byte stream that may arrive in any pieces.
// A pause longer than the resync gap inside a frame discards what was
// gathered, so a host that gave up half-way does not poison the next frame.
class SerialFrameParser {
public:
    explicit SerialFrameParser(std::chrono::milliseconds resync_gap = std::chrono::milliseconds(500))
        : resync_gap_(resync_gap) {}

    std::vector<SerialFrame> feed(std::span<const std::uint8_t> bytes,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    bool idle() const { return buffer_.empty(); }

private:
    std::vector<std::uint8_t> buffer_;
    std::chrono::steady_clock::time_point last_byte_{};
    std::chrono::milliseconds resync_gap_;
};

// Host side of a reply frame: returns the payload once `bytes` holds a whole
// frame, nullopt while more is needed. `consumed` gets the frame's length.
std::optional<std::vector<std::uint8_t>> parse_serial_reply(std::span<const std::uint8_t> bytes,
                                                            std::size_t* consumed = nullptr);

}  // namespace kestrel::sim::wire
