// SPDX-License-Identifier: MIT
#pragma once

// How the word commands put numbers on the link: big-endian, and the very
// last byte of a request goes with send final byte, which transmits it.

#include <cstdint>
#include <optional>

#include "link/link_protocol.h"

namespace kestrel::device::commands::wire {

void queue_word(link::Link& link, std::uint16_t value);
void queue_long(link::Link& link, std::uint32_t value);
void send_word_final(link::Link& link, std::uint16_t value, std::uint32_t time_out_ms);

// The whole reply of the command just sent, read as its shape says: nothing
// (a bare acknowledgement), one word, or a 32-bit value (two words, high
// first). Anything else, a reply longer than that included, fails the link
// and gives nothing (false), never a value.
bool empty_reply(link::Link& link);
std::optional<std::uint16_t> word_reply(link::Link& link);
std::optional<std::uint32_t> long_reply(link::Link& link);

// Sends the one-byte command and takes its word reply; nothing when the link
// had failed before (then nothing is sent), failed on the way, or the reply
// was not one word.
std::optional<std::uint16_t> word_command(link::Link& link, std::uint8_t command, std::uint32_t time_out_ms);

}  // namespace kestrel::device::commands::wire
