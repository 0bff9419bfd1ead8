// SPDX-License-Identifier: MIT
#pragma once

// The plain image file: text lines of 32 hexadecimal digits that carry a
// scrambled binary image, and the structure inside that image (a chain of
// algorithm blocks, the description, the metadata strings). Pure functions
// over bytes; nothing here touches a device, and nothing a file holds can
// make them read outside the image or loop without end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.h"

namespace kestrel::device::image {

// Result codes of the image file readers (what the special features and the
// image exports translate into SDK codes).
inline constexpr int k_ok = 0;
inline constexpr int k_unparsable_text = 35;     // a summary or metadata text that is not a document
inline constexpr int k_not_plain_image = 37;     // missing, a container, or no image byte in it
// A plain image that cannot be sent or read whole: a data line holding a
// character that is no digit, a block chain that is not well-formed, a
// description holding control bytes, metadata strings outside the image.
inline constexpr int k_damaged_data_line = 38;
inline constexpr int k_malformed_blocks = 39;
inline constexpr int k_damaged_description = 40;
inline constexpr int k_damaged_metadata = 41;
inline constexpr int k_no_metadata = 43;         // offset 248 holds 0xFFFFFFFF
inline constexpr int k_file_missing = 44;
inline constexpr int k_no_encryption = 52;       // an encrypted container, and no encryption library
inline constexpr int k_no_key_file = 53;         // an encrypted container, and no key file chosen
inline constexpr int k_not_settings_document = 54;
inline constexpr int k_unreadable_container = 56;
inline constexpr int k_no_document = 57;

// Structure offsets from the start of the image.
inline constexpr std::size_t k_version_offset = 12;
inline constexpr std::uint32_t k_version_absent = 0xFFFFFFFF;
inline constexpr std::uint32_t k_version_default = 0x312E3030;  // "1.00"
inline constexpr std::size_t k_object_crc_offset = 17;
inline constexpr std::size_t k_metadata_offset_field = 248;
inline constexpr std::uint32_t k_no_metadata_offset = 0xFFFFFFFF;
inline constexpr std::size_t k_object_format_offset = 317;
inline constexpr std::size_t k_description_offset = 1024;
inline constexpr std::size_t k_description_end = 1278;
// Offsets inside a block.
inline constexpr std::size_t k_block_start_field = 0;
inline constexpr std::size_t k_block_end_field = 4;
inline constexpr std::size_t k_block_length_field = 8;
inline constexpr std::size_t k_block_crc_field = 20;
inline constexpr std::size_t k_block_mutable_byte = 24;  // the programmer may change it after storing
inline constexpr std::size_t k_block_records_field = 28;
// The fields above; a block holds at least these bytes.
inline constexpr std::size_t k_block_header_bytes = 32;
// Record list tags.
inline constexpr std::uint8_t k_device_crc_tag = 35;
inline constexpr std::uint8_t k_records_end_tag = 0xFF;

// The scrambling of image files, undone one byte at a time in file order.
class Unscrambler {
public:
    std::uint8_t next(std::uint8_t scrambled) noexcept;

private:
    std::uint8_t previous_ = 0x44;
    std::uint8_t step_ = 0;
};

// The unscrambled image. Reading past its end gives 0xFF, as erased memory does.
class PlainImage {
public:
    PlainImage() = default;
    explicit PlainImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Comment lines (";" first after blanks) and lines that are not exactly
    // 32 characters are skipped; "G".."P" are the digits 0..9 as well, and
    // any other character counts as 0 and marks the image damaged.
    static PlainImage from_file_text(std::string_view text);
    // Nothing when the file is missing, unreadable or yields no image byte.
    static std::optional<PlainImage> load(const std::string& path);

    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::uint8_t at(std::uint64_t offset) const noexcept;
    std::uint32_t be32_at(std::uint64_t offset) const noexcept;
    // Whether a data line held a character that is no digit.
    bool has_damaged_line() const noexcept { return damaged_line_; }

private:
    std::vector<std::uint8_t> bytes_;
    bool damaged_line_ = false;
};

// The bytes of the data lines in file order, still scrambled, as they are
// sent to a programmer (which unscrambles them itself); malformed when a
// data line holds a character pair that is not plain hexadecimal.
support::Outcome<std::vector<std::uint8_t>> data_line_bytes(std::string_view file_text);

// One algorithm block of the chain.
struct Block {
    std::uint64_t offset = 0;  // in the image
    std::uint32_t start_address = 0;
    std::uint32_t end_address = 0;
    std::uint32_t length = 0;  // in the image; the next block starts this far on
    std::uint32_t crc = 0;
};

// From offset 0 while the offset is inside the image. A block whose length
// is 0 is the last one (its successor would be itself).
std::vector<Block> block_chain(const PlainImage& image);

struct ImageSummary {
    std::uint32_t structure_version = k_version_default;
    std::int64_t image_size = 0;  // sum of (end - start) over the blocks
    std::uint32_t pseudo_crc32 = 0;
    std::uint32_t block_count = 0;
    std::uint32_t first_object_crc = 0;
    std::uint32_t first_device_crc = 0;  // 0 when not found
    std::string description;  // UTF-8, one character per image byte
};

// Nothing when the image has no metadata offset (k_no_metadata).
std::optional<ImageSummary> summarize(const PlainImage& image);

// Whether the image can be read and sent whole (k_ok), else why not:
// k_damaged_data_line; k_malformed_blocks when a block of the chain is not
// well-formed (shorter than its own fields, not wholly held by the image,
// end - start below its length, a record list leaving the block) or the
// chain leaves bytes other than erased ones after its last block;
// k_damaged_description for a byte below 0x20 in the description;
// k_damaged_metadata when a metadata string runs past the image. An image
// without a metadata offset is judged without its metadata.
int soundness(const PlainImage& image);

// The check a programmer makes of every block it stores: the block's CRC
// field holds support::crc32 (reflected IEEE polynomial, register from 0, no
// final inversion) of the block's bytes after its 32-byte header. `block` is
// the whole block, header included.
std::uint32_t block_data_crc(std::span<const std::uint8_t> block);

// cfg, image, serial, create-image settings, CRC-exclusive.
using MetadataStrings = std::array<std::string, 5>;
// Nothing when the image has no metadata offset. A string whose length runs
// past the image is cut at the image's end.
std::optional<MetadataStrings> metadata_strings(const PlainImage& image);

// The settings documents handed to callers: section "image_summary" and
// section "image_metadata_information".
std::string summary_document_text(const ImageSummary& summary);

// A description as the image stores it (one character per byte) in the form
// the summary gives it, so that a programmer's copy compares with a file's.
std::string description_text(std::string_view stored);
std::string metadata_document_text(const MetadataStrings& strings);

}  // namespace kestrel::device::image
