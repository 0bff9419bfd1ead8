// SPDX-License-Identifier: MIT
#include "device/image_file.h"

#include <algorithm>
#include <limits>

#include "device/settings_document.h"
#include "platform/file_access.h"
#include "support/byte_order.h"
#include "support/checksums.h"
#include "support/text_format.h"

namespace kestrel::device::image {

namespace {

constexpr std::size_t k_line_digits = 32;
constexpr std::size_t k_line_bytes = 16;
constexpr std::uint8_t k_scramble_increment = 15;
constexpr std::uint8_t k_erased = 0xFF;

constexpr std::uint64_t k_record_header_bytes = 5;  // tag, 32-bit length
// Object formats whose first object CRC is 16 bits wide; the rest store 24.
constexpr std::array<std::uint8_t, 11> k_short_object_crc_formats{18, 22, 50, 65, 68, 70, 77, 78, 80, 81, 90};

constexpr std::string_view k_summary_section = "image_summary";
constexpr std::string_view k_metadata_section = "image_metadata_information";
constexpr std::array<std::string_view, 5> k_metadata_names{
    "cfg_jsonstr", "image_jsonstr", "serial_jsonstr", "create_image_settings_jsonstr", "image_crc_exclusive_jsonstr"};

// Offsets come from the file; adding to one must never wrap round to the
// start of the image.
std::uint64_t offset_plus(std::uint64_t offset, std::uint64_t distance) {
    return distance > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                         : offset + distance;
}

// Image creation tools of one generation wrote the decimal digits as the
// letters G to P. Anything else in a data line reads as 0 so the image can
// still be looked at, and marks the file damaged: it cannot be sent whole.
constexpr int k_no_digit = -1;
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'G' && c <= 'P') return c - 'G';
    return k_no_digit;
}

bool is_comment(std::string_view line) {
    const std::string_view content = support::trimmed(line);
    return !content.empty() && content.front() == ';';
}

// Whether every character of the line was a digit.
bool append_line_bytes(std::string_view line, Unscrambler& unscrambler, std::vector<std::uint8_t>& out) {
    bool whole = true;
    for (std::size_t at = 0; at < k_line_digits; at += 2) {
        const int high = digit_value(line[at]);
        const int low = digit_value(line[at + 1]);
        whole = whole && high != k_no_digit && low != k_no_digit;
        const auto scrambled = static_cast<std::uint8_t>(std::max(high, 0) << 4 | std::max(low, 0));
        out.push_back(unscrambler.next(scrambled));
    }
    return whole;
}

std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Calls `take` with every data line in file order until it returns false;
// whether every line was taken.
template <typename Take>
bool for_each_data_line(std::string_view text, Take take) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = without_carriage_return(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.size() == k_line_digits && !is_comment(line) && !take(line)) return false;
    }
    return true;
}

// What a programmer accepts when the data is sent: plain hexadecimal only.
int strict_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// --- The structure inside the image ---

Block block_at(const PlainImage& image, std::uint64_t offset) {
    Block block;
    block.offset = offset;
    block.start_address = image.be32_at(offset_plus(offset, k_block_start_field));
    block.end_address = image.be32_at(offset_plus(offset, k_block_end_field));
    block.length = image.be32_at(offset_plus(offset, k_block_length_field));
    block.crc = image.be32_at(offset_plus(offset, k_block_crc_field));
    return block;
}

template <typename Visit>
void for_each_block(const PlainImage& image, Visit visit) {
    for (std::uint64_t offset = 0; offset < image.size();) {
        const Block block = block_at(image, offset);
        visit(block);
        if (block.length == 0) break;
        offset = offset_plus(offset, block.length);
    }
}

std::int64_t address_span(const Block& block) {
    return static_cast<std::int64_t>(block.end_address) - static_cast<std::int64_t>(block.start_address);
}

// The chain walks by each block's own length field, so the length that led
// to the next block and the one stored in it cannot disagree here.
bool is_well_formed(const PlainImage& image, const Block& block) {
    return offset_plus(block.offset, block.length) <= image.size() && address_span(block) >= block.length;
}

// The record list of a block: tag, 32-bit length, that many data bytes, up
// to tag 0xFF. The device CRC record keeps its CRC where the length would be.
// Nothing when the list ends without one or a record runs past the block.
std::optional<std::uint32_t> device_crc_record(const PlainImage& image, const Block& block) {
    if (!is_well_formed(image, block)) return std::nullopt;
    const std::uint64_t block_end = block.offset + block.length;
    std::uint64_t at = offset_plus(block.offset, image.be32_at(offset_plus(block.offset, k_block_records_field)));
    while (at < block_end) {
        const std::uint8_t tag = image.at(at);
        if (tag == k_records_end_tag) return std::nullopt;
        if (block_end - at < k_record_header_bytes) return std::nullopt;
        const std::uint32_t field = image.be32_at(at + 1);
        if (tag == k_device_crc_tag) return field;
        if (block_end - at - k_record_header_bytes < field) return std::nullopt;
        at += k_record_header_bytes + field;
    }
    return std::nullopt;
}

std::uint32_t next_pseudo_crc(std::uint32_t running, std::uint32_t block_crc) {
    std::array<std::uint8_t, 4> bytes{};
    support::write_be32(bytes, 0, block_crc);
    return support::crc32(bytes, running);
}

void add_blocks(const PlainImage& image, ImageSummary& summary) {
    for_each_block(image, [&](const Block& block) {
        if (summary.block_count == 0) {
            summary.pseudo_crc32 = block.crc;
            summary.first_device_crc = device_crc_record(image, block).value_or(0);
        } else {
            summary.pseudo_crc32 = next_pseudo_crc(summary.pseudo_crc32, block.crc);
        }
        ++summary.block_count;
        summary.image_size += address_span(block);
    });
}

std::uint32_t structure_version(const PlainImage& image) {
    const std::uint32_t stored = image.be32_at(k_version_offset);
    return stored == k_version_absent ? k_version_default : stored;
}

std::uint32_t first_object_crc(const PlainImage& image) {
    const std::uint8_t format = image.at(k_object_format_offset);
    const std::uint32_t low = static_cast<std::uint32_t>(image.at(k_object_crc_offset + 1)) << 8 |
                              image.at(k_object_crc_offset + 2);
    if (std::ranges::find(k_short_object_crc_formats, format) != k_short_object_crc_formats.end()) return low;
    return static_cast<std::uint32_t>(image.at(k_object_crc_offset)) << 16 | low;
}

// One character per byte, as the creation tool stored it; bytes above 0x7F
// are taken as Latin-1 so the document stays valid UTF-8 without losing them.
void append_latin1(std::string& out, std::uint8_t byte) {
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
    } else {
        out.push_back(static_cast<char>(0xC0 | byte >> 6));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
}

// Ends where two erased bytes follow, or at the end of its field.
std::string description(const PlainImage& image) {
    std::string text;
    for (std::uint64_t at = k_description_offset; at < k_description_end; ++at) {
        if (image.at(at) == k_erased && image.at(at + 1) == k_erased) break;
        append_latin1(text, image.at(at));
    }
    return text;
}

// At most what the image still holds from `from` on, so a hostile length
// cannot make us allocate more than the file brought.
std::string text_at(const PlainImage& image, std::uint64_t from, std::uint32_t length) {
    if (from >= image.size()) return {};
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, image.size() - from));
    const auto bytes = image.bytes().subspan(static_cast<std::size_t>(from), count);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> metadata_offset(const PlainImage& image) {
    const std::uint32_t offset = image.be32_at(k_metadata_offset_field);
    if (offset == k_no_metadata_offset) return std::nullopt;
    return offset;
}

// The record list stays inside its block: it ends at tag 0xFF or at the
// device CRC record (which keeps its CRC where the length would be).
bool records_inside(const PlainImage& image, const Block& block) {
    const std::uint64_t block_end = block.offset + block.length;
    const std::uint32_t list = image.be32_at(block.offset + k_block_records_field);
    if (list < k_block_header_bytes || list >= block.length) return false;
    for (std::uint64_t at = block.offset + list; at < block_end;) {
        const std::uint8_t tag = image.at(at);
        if (tag == k_records_end_tag) return true;
        if (block_end - at < k_record_header_bytes) return false;
        if (tag == k_device_crc_tag) return true;
        const std::uint32_t length = image.be32_at(at + 1);
        if (block_end - at - k_record_header_bytes < length) return false;
        at += k_record_header_bytes + length;
    }
    return false;
}

bool block_is_sound(const PlainImage& image, const Block& block) {
    return block.length >= k_block_header_bytes && is_well_formed(image, block) && records_inside(image, block);
}

// Every block well-formed, and nothing but erased bytes after the last one.
bool chain_is_sound(const PlainImage& image) {
    std::uint64_t offset = 0;
    while (offset < image.size()) {
        const Block block = block_at(image, offset);
        if (!block_is_sound(image, block)) break;
        offset += block.length;
    }
    if (offset == 0) return false;
    const auto rest = image.bytes().subspan(static_cast<std::size_t>(std::min<std::uint64_t>(offset, image.size())));
    return std::ranges::all_of(rest, [](std::uint8_t byte) { return byte == k_erased; });
}

bool description_is_sound(const PlainImage& image) {
    for (std::uint64_t at = k_description_offset; at < k_description_end; ++at) {
        if (image.at(at) == k_erased && image.at(at + 1) == k_erased) break;
        if (image.at(at) < 0x20) return false;
    }
    return true;
}

// Each of the five strings, its length field included, lies inside the image.
bool metadata_is_sound(const PlainImage& image) {
    const auto offset = metadata_offset(image);
    if (!offset) return true;
    std::uint64_t at = *offset;
    for (std::size_t i = 0; i < MetadataStrings{}.size(); ++i) {
        if (at > image.size() || image.size() - at < 4) return false;
        const std::uint32_t length = image.be32_at(at);
        if (image.size() - at - 4 < length) return false;
        at += 4 + static_cast<std::uint64_t>(length) + 1;
    }
    return true;
}

}  // namespace

std::uint8_t Unscrambler::next(std::uint8_t scrambled) noexcept {
    const auto plain = static_cast<std::uint8_t>((scrambled ^ previous_) + step_);
    previous_ = scrambled;
    step_ = static_cast<std::uint8_t>(step_ + k_scramble_increment);
    return plain;
}

// Parsed in place: image files run to megabytes, a hundred thousand lines
// and more, so no line is copied.
PlainImage PlainImage::from_file_text(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / (k_line_digits + 1) * k_line_bytes + k_line_bytes);
    Unscrambler unscrambler;
    bool damaged = false;
    for_each_data_line(text, [&](std::string_view line) {
        damaged = !append_line_bytes(line, unscrambler, bytes) || damaged;
        return true;
    });
    PlainImage image(std::move(bytes));
    image.damaged_line_ = damaged;
    return image;
}

support::Outcome<std::vector<std::uint8_t>> data_line_bytes(std::string_view file_text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(file_text.size() / (k_line_digits + 1) * k_line_bytes + k_line_bytes);
    const bool whole = for_each_data_line(file_text, [&](std::string_view line) {
        for (std::size_t at = 0; at < k_line_digits; at += 2) {
            const int high = strict_digit_value(line[at]);
            const int low = strict_digit_value(line[at + 1]);
            if (high < 0 || low < 0) return false;
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        return true;
    });
    if (!whole) return support::Fault::malformed;
    return bytes;
}

std::optional<PlainImage> PlainImage::load(const std::string& path) {
    const auto text = platform::read_whole_file(path);
    if (!text) return std::nullopt;
    PlainImage image = from_file_text(*text);
    if (image.empty()) return std::nullopt;
    return image;
}

std::uint8_t PlainImage::at(std::uint64_t offset) const noexcept {
    return offset < bytes_.size() ? bytes_[static_cast<std::size_t>(offset)] : k_erased;
}

std::uint32_t PlainImage::be32_at(std::uint64_t offset) const noexcept {
    if (offset < bytes_.size() && bytes_.size() - offset >= 4)
        return support::read_be32(bytes_, static_cast<std::size_t>(offset));
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < 4; ++i) value = value << 8 | at(offset_plus(offset, i));
    return value;
}

int soundness(const PlainImage& image) {
    if (image.has_damaged_line()) return k_damaged_data_line;
    if (!chain_is_sound(image)) return k_malformed_blocks;
    if (!description_is_sound(image)) return k_damaged_description;
    if (!metadata_is_sound(image)) return k_damaged_metadata;
    return k_ok;
}

std::uint32_t block_data_crc(std::span<const std::uint8_t> block) {
    if (block.size() <= k_block_header_bytes) return support::crc32({});
    return support::crc32(block.subspan(k_block_header_bytes));
}

std::vector<Block> block_chain(const PlainImage& image) {
    std::vector<Block> blocks;
    for_each_block(image, [&](const Block& block) { blocks.push_back(block); });
    return blocks;
}

std::optional<ImageSummary> summarize(const PlainImage& image) {
    if (!metadata_offset(image)) return std::nullopt;
    ImageSummary summary;
    summary.structure_version = structure_version(image);
    add_blocks(image, summary);
    summary.first_object_crc = first_object_crc(image);
    summary.description = description(image);
    return summary;
}

// Each text after the first starts five bytes after the previous one ends:
// a terminating byte, then its own 32-bit length.
std::optional<MetadataStrings> metadata_strings(const PlainImage& image) {
    const auto offset = metadata_offset(image);
    if (!offset) return std::nullopt;
    MetadataStrings strings;
    std::uint64_t at = *offset;
    for (std::string& text : strings) {
        const std::uint32_t length = image.be32_at(at);
        text = text_at(image, offset_plus(at, 4), length);
        at = offset_plus(at, 4 + static_cast<std::uint64_t>(length) + 1);
    }
    return strings;
}

std::string summary_document_text(const ImageSummary& summary) {
    SettingsDocument document;
    document.set_integer64(k_summary_section, "image_structure_version", summary.structure_version);
    document.set_integer64(k_summary_section, "image_size", summary.image_size);
    document.set_integer64(k_summary_section, "image_pseudo_crc32", summary.pseudo_crc32);
    document.set_integer64(k_summary_section, "number_of_algorithm_blocks", summary.block_count);
    document.set_integer64(k_summary_section, "first_object_crc_in_image", summary.first_object_crc);
    document.set_integer64(k_summary_section, "first_device_crc_in_image", summary.first_device_crc);
    document.set_text(k_summary_section, "image_description", summary.description);
    return document.text();
}

std::string metadata_document_text(const MetadataStrings& strings) {
    SettingsDocument document;
    for (std::size_t i = 0; i < strings.size(); ++i) document.set_text(k_metadata_section, k_metadata_names[i], strings[i]);
    return document.text();
}

std::string description_text(std::string_view stored) {
    std::string text;
    text.reserve(stored.size());
    for (char c : stored) append_latin1(text, static_cast<std::uint8_t>(c));
    return text;
}

}  // namespace kestrel::device::image
