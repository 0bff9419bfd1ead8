// SPDX-License-Identifier: MIT
#pragma once

// Writes plain image files the way the image creation tools do: target data
// laid out as a chain of algorithm blocks behind a header block that carries
// the description and the metadata strings, scrambled, as lines of 32
// hexadecimal digits. Tests, the demo and the benchmarks use it to make files
// whose every value they know.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/image_file.h"

namespace kestrel::image_maker {

// The layout (block header size included) and each block's CRC are the
// reader's (device/image_file.h); only the maker's own choices are made here.

struct ImageSpec {
    std::string description = "Kestrel test image";
    // cfg, image, serial, create-image settings, CRC-exclusive; an empty cfg
    // gets a configuration with command line parameters and a script file.
    std::array<std::string, 5> metadata{};
    bool with_metadata = true;                      // false: offset 248 holds 0xFFFFFFFF
    std::optional<std::uint32_t> structure_version;  // none: 0xFFFFFFFF (reads as "1.00")
    std::uint8_t object_format = 0;
    std::uint32_t first_object_crc = 0x00A1B2C3;     // low 24 bits are stored
    std::uint32_t device_crc = 0x5EED0C2C;           // the header block's tag-35 record
    std::uint32_t base_address = 0x08000000;         // target address of the header block
    // Target data of each algorithm block after the header block.
    std::vector<std::vector<std::uint8_t>> blocks;
};

// The unscrambled image: a header block followed by one block per entry of
// spec.blocks, each block's length rounded up to 16 bytes (filled with 0xFF).
// Blocks are contiguous on the target too, so a block's distance from the
// first start address equals its offset in the image.
std::vector<std::uint8_t> build_image(const ImageSpec& spec);

// Fills in the header of the block at `at`: start and end address (start +
// length), the length, the record list offset and the CRC of its data
// (device::image::block_data_crc). Tests that reshape an image use it to
// keep the blocks they change well-formed.
void seal_block(std::vector<std::uint8_t>& image, std::size_t at, std::size_t length, std::uint32_t start);

// Where each block starts in an image that build_image made.
std::vector<std::size_t> block_offsets(std::span<const std::uint8_t> image);

// The programmer's scrambling, run forwards (the SDK and the programmer undo it).
std::vector<std::uint8_t> scramble(std::span<const std::uint8_t> image);

// The file text: a comment header, then 16 bytes a line as 32 upper-case
// hexadecimal digits. The length must be a multiple of 16.
std::string file_text(std::span<const std::uint8_t> scrambled);

// build_image + scramble + file_text, written to `path`; false when it cannot be written.
bool write_image_file(const std::string& path, const ImageSpec& spec);
bool write_file(const std::string& path, const std::string& text);

// The cfg metadata string that an empty cfg gets.
std::string default_configuration(const std::string& command_line, const std::string& script);

// Target data of `count` bytes that differ from block to block (seeded).
std::vector<std::uint8_t> pattern(std::size_t count, std::uint32_t seed);

}  // namespace kestrel::image_maker
