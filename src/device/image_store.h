// SPDX-License-Identifier: MIT
#pragma once

// The word commands that store, read back and erase images on a programmer.
// Like the rest of the command set they act on the link they are given and,
// once it has failed, send nothing and report failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/link_protocol.h"
#include "support/outcome.h"

namespace kestrel::device::store {

inline constexpr std::uint32_t k_store_time_out_ms = 60000;
inline constexpr std::size_t k_max_data_block = 1024;
inline constexpr std::size_t k_read_chunk = 1024;
inline constexpr std::uint16_t k_accepted = 0xFFFF;
// Command 51's answer to a host whose store request was refused because
// another host has the store open (our programmers' code for it).
inline constexpr std::uint16_t k_store_in_use = 0x0065;

// 9 (add) and 6 (update, which also empties the media): media byte and the
// size in KB. True when the link stayed good.
bool open_for_add(link::Link& link, std::uint8_t media, std::uint16_t size_kb);
bool open_for_update(link::Link& link, std::uint8_t media, std::uint16_t size_kb);
// 7: one block of up to 1024 image bytes, sent as they stand in the file;
// true when the programmer answered 0xFFFF. An empty or oversized block is
// refused without traffic.
bool send_data_block(link::Link& link, std::span<const std::uint8_t> bytes);
// 8: true when the link stayed good.
bool close_store(link::Link& link);
// 14: the programmer's word (0xFFFF = stored); nothing when the link failed.
std::optional<std::uint16_t> finish_store(link::Link& link);

// Command 51 after a store step: true when the programmer reports no error.
bool no_error_reported(link::Link& link);

// 30: where the selected image starts in the programmer's memory.
support::Outcome<std::uint32_t> image_start_address(link::Link& link);
// 2: `out.size()` bytes (1..65535) from `address`, unpacked from the reply words.
bool read_image_memory(link::Link& link, std::uint32_t address, std::span<std::uint8_t> out);
// Interface request 0x28 on channel 1: the same read for media the word
// command cannot reach on older programmers.
bool read_card_memory(link::Link& link, std::uint32_t address, std::span<std::uint8_t> out);

// 135: true when both reply words are 0.
bool erase_image_by_number(link::Link& link, std::uint8_t image_number);
// 134 (a blob request answered with two words at once): media byte and the
// image's unique identifier; true when the programmer answered 0.
bool erase_image_by_identifier(link::Link& link, std::uint8_t media, std::string_view unique_id);

}  // namespace kestrel::device::store
