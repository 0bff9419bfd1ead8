// SPDX-License-Identifier: MIT
#pragma once

// The programmer's side of its image store, shared by the word commands that
// write and read it, the interface requests and the JSON documents about it.
// The simulator keeps its own copy of the image layout facts on purpose: it
// is an independent check of the library's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "simulator.h"

namespace kestrel::sim {

// Image layout, from the start of the image or of one of its blocks.
inline constexpr std::size_t k_image_description_offset = 1024;
inline constexpr std::size_t k_image_description_end = 1278;
inline constexpr std::size_t k_image_block_length_field = 8;
inline constexpr std::size_t k_image_block_crc_field = 20;
inline constexpr std::size_t k_image_block_mutable_byte = 24;
// The timing record names a block by two hexadecimal digits, so a run
// works through 255 algorithm blocks at the most.
inline constexpr std::size_t k_most_algorithm_blocks = 255;
// What the programmer does to that byte of every block once it has stored an image.
inline constexpr std::uint8_t k_stored_block_mark = 0x5A;

// Both words of an erase that found nothing to erase (0, 0: erased).
inline constexpr std::uint16_t k_not_erased_word = 0x0001;

// Reads of the image memory over the interface channel stop at this many bytes.
inline constexpr std::size_t k_largest_interface_read = 4096;

// Calls `visit` with the offset and length field of every block of the chain,
// the header block first; stops at a zero length or where the chain runs off the end.
void for_each_block(std::span<const std::uint8_t> image,
                    const std::function<void(std::size_t at, std::uint32_t length)>& visit);

// What a programmer checks before it keeps an image: a chain of blocks that
// covers the image (erased bytes may follow the last one), each at least its
// 32-byte header long, each CRC field equal to device::image::block_data_crc.
bool blocks_check_out(std::span<const std::uint8_t> image);

// Walks the block chain and changes the mutable byte of every block (XOR k_stored_block_mark).
void mark_stored_blocks(std::vector<std::uint8_t>& image);

// The sizes of the algorithm blocks a run of the image works through: the
// chain's blocks after the header block. An image configured by size alone
// (no bytes) is taken as one algorithm block of that size. A damaged chain
// of tiny blocks stops counting at k_most_algorithm_blocks.
std::vector<std::uint32_t> algorithm_block_sizes(const StoredImage& image);

// The description words from offset 1024 up to the first 0xFFFF word (at
// most to 1278), without the pad bytes (0x00, 0xFF) an odd length leaves.
std::string image_description(std::span<const std::uint8_t> image);

// `count` bytes of device memory from `address`: stored image bytes where an
// image covers the address, erased bytes elsewhere.
std::vector<std::uint8_t> read_image_memory(const DeviceModel& device, std::uint32_t address, std::size_t count);

// Command 7 carrying image data: 7, a 2-byte count, that many bytes.
bool is_image_data_block(std::span<const std::uint8_t> request);
Reply image_data_block(ProgrammerState& state, const Request& request);
// Scrambled image bytes into the open store session, as data blocks bring
// them; false (and the session refused) when there is no room or the bytes
// came misshapen, or when the session was refused already.
bool store_image_data(ProgrammerState& state, std::span<const std::uint8_t> scrambled, bool well_formed = true);
// Refuses the open store session: nothing of it is stored, and command 51 reports `error`.
void refuse_store(ProgrammerState& state, std::uint16_t error);

}  // namespace kestrel::sim
