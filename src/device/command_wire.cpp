// SPDX-License-Identifier: MIT
#include "device/command_wire.h"

#include "link/link_protocol.h"

namespace kestrel::device::commands::wire {

// High byte first: 0x1234 queues 0x12, then 0x34.
void queue_word(link::Link& link, std::uint16_t value) {
    link.queue_byte(static_cast<std::uint8_t>(value >> 8));
    link.queue_byte(static_cast<std::uint8_t>(value & 0xFF));
}

// High word first, so 0x12345678 queues the bytes 12 34 56 78.
void queue_long(link::Link& link, std::uint32_t value) {
    queue_word(link, static_cast<std::uint16_t>(value >> 16));
    queue_word(link, static_cast<std::uint16_t>(value & 0xFFFF));
}

// Like queue_word, except the low byte is the final byte, which transmits everything queued with
// the given time-out.
void send_word_final(link::Link& link, std::uint16_t value, std::uint32_t time_out_ms) {
    link.queue_byte(static_cast<std::uint8_t>(value >> 8));
    link.send_final_byte(static_cast<std::uint8_t>(value & 0xFF), time_out_ms);
}

bool empty_reply(link::Link& link) { return link.reply_ends_here(); }

// The word is read before the end check, so a reply with bytes after the word gives nothing even
// though a word was read.
std::optional<std::uint16_t> word_reply(link::Link& link) {
    const std::uint16_t word = link.read_word();
    if (!link.reply_ends_here()) return std::nullopt;
    return word;
}

std::optional<std::uint32_t> long_reply(link::Link& link) {
    const std::uint32_t high = link.read_word();
    const std::uint32_t low = link.read_word();
    if (!link.reply_ends_here()) return std::nullopt;
    // Both halves are held as 32-bit values, so shifting by 16 keeps the high word: 0xABCD and
    // 0x0012 give 0xABCD0012.
    return high << 16 | low;
}

std::optional<std::uint16_t> word_command(link::Link& link, std::uint8_t command, std::uint32_t time_out_ms) {
    // A failed link reads zeros, which would pass for a real answer here.
    if (link.failed()) return std::nullopt;
    link.send_final_byte(command, time_out_ms);
    return word_reply(link);
}

}  // namespace kestrel::device::commands::wire
