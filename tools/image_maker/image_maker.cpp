// SPDX-License-Identifier: MIT
#include "image_maker.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/byte_order.h"

namespace kestrel::image_maker {

using namespace device::image;

namespace {

// Bytes per file line and the unit every block length is rounded up to; file_text prints 16 bytes
// as 32 hexadecimal digits per line.
constexpr std::size_t k_line_bytes = 16;
// Fill value for bytes that no field or record covers, including the padding at the end of each
// block.
constexpr std::uint8_t k_fill = 0xFF;
// Metadata starts two bytes past the description area, and those two bytes keep the 0xFF fill.
constexpr std::size_t k_metadata_start = k_description_end + 2;
// scramble XORs the first byte with this seed; the amount subtracted from each byte grows by the
// step, modulo 256.
constexpr std::uint8_t k_scramble_seed = 0x44;
constexpr std::uint8_t k_scramble_step = 15;
// A record the device CRC walk has to step over before it finds tag 35.
constexpr std::uint8_t k_filler_tag = 1;

// Rounds up to a whole line, for example 17 to 32, 16 to 16 and 0 to 0.
std::size_t rounded_up(std::size_t length) { return (length + k_line_bytes - 1) / k_line_bytes * k_line_bytes; }

void put32_at(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    support::write_be32(image, at, value);
}

std::string base64_without_padding(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Older bits shift out of the 32-bit accumulator, but only the low `count` bits are read,
        // so losing them changes nothing.
        bits = bits << 8 | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 0x3F]);
        }
    }
    // Leftover bits are padded with zeros into one last digit, for example "M" (0x4D) gives "T"
    // and then "Q", so the result is "TQ".
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
    return out;
}

std::vector<std::uint8_t> metadata_bytes(const ImageSpec& spec) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < spec.metadata.size(); ++i) {
        // Each string is stored as a 32-bit big-endian length, then the text, then a zero byte;
        // only an empty first string is replaced, and any other empty string is stored with length
        // 0.
        const std::string text =
            i == 0 && spec.metadata[0].empty() ? default_configuration("-v -o out.log", "echo hello\n")
                                               : spec.metadata[i];
        support::append_be32(bytes, static_cast<std::uint32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);  // the next length starts one byte after the text, its text five
    }
    return bytes;
}

void append_header_block(std::vector<std::uint8_t>& image, const ImageSpec& spec) {
    const std::vector<std::uint8_t> metadata = spec.with_metadata ? metadata_bytes(spec) : std::vector<std::uint8_t>{};
    const std::size_t length = rounded_up(k_metadata_start + metadata.size());
    // assign replaces anything already in the image, which is why the header block is always at
    // offset 0 and build_image calls this first.
    image.assign(length, k_fill);
    std::fill(image.begin() + k_block_header_bytes, image.begin() + k_description_offset, 0);
    put32_at(image, k_version_offset, spec.structure_version.value_or(0xFFFFFFFF));
    // Only the low 24 bits are stored, big-endian, so 0x00A1B2C3 gives A1 B2 C3.
    image[k_object_crc_offset] = static_cast<std::uint8_t>(spec.first_object_crc >> 16);
    image[k_object_crc_offset + 1] = static_cast<std::uint8_t>(spec.first_object_crc >> 8);
    image[k_object_crc_offset + 2] = static_cast<std::uint8_t>(spec.first_object_crc);
    image[k_block_mutable_byte] = 0;
    // Records: a filler, the device CRC, the end.
    std::size_t at = k_block_header_bytes;
    // The filler record is a tag, the 32-bit value 2 and two zero bytes, so the device CRC tag
    // lands 7 bytes past the block header and the end tag 12 bytes past it.
    image[at++] = k_filler_tag;
    put32_at(image, at, 2);
    at += 4 + 2;
    image[at++] = k_device_crc_tag;
    put32_at(image, at, spec.device_crc);
    at += 4;
    image[at] = k_records_end_tag;
    put32_at(image, k_metadata_offset_field,
             spec.with_metadata ? static_cast<std::uint32_t>(k_metadata_start) : 0xFFFFFFFF);
    image[k_object_format_offset] = spec.object_format;
    const std::size_t description_room = k_description_end - k_description_offset;
    // Longer descriptions are cut to fit and no terminator is added; unused bytes of the
    // description area keep the 0xFF fill.
    const std::size_t description_length = std::min(spec.description.size(), description_room);
    std::copy_n(spec.description.begin(), description_length, image.begin() + k_description_offset);
    std::copy(metadata.begin(), metadata.end(), image.begin() + k_metadata_start);
    // Sealing comes last because the block CRC covers every byte written above.
    seal_block(image, 0, length, spec.base_address);
}

}  // namespace

std::vector<std::uint8_t> build_image(const ImageSpec& spec) {
    std::vector<std::uint8_t> image;
    append_header_block(image, spec);
    for (const auto& data : spec.blocks) {
        const std::size_t at = image.size();
        // The end tag sits right after the header, the data after it.
        const std::size_t length = rounded_up(k_block_header_bytes + 1 + data.size());
        image.resize(at + length, k_fill);
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + k_block_header_bytes), 0);
        image[at + k_block_header_bytes] = k_records_end_tag;
        std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(at + k_block_header_bytes + 1));
        // The start address is base + offset, because blocks lie next to each other on the target
        // just as they do in the image.
        seal_block(image, at, length, spec.base_address + static_cast<std::uint32_t>(at));
    }
    return image;
}

void seal_block(std::vector<std::uint8_t>& image, std::size_t at, std::size_t length, std::uint32_t start) {
    put32_at(image, at + k_block_start_field, start);
    // The end address is start + length, for example 0x08000000 with 0x40 bytes gives 0x08000040.
    put32_at(image, at + k_block_end_field, start + static_cast<std::uint32_t>(length));
    put32_at(image, at + k_block_length_field, static_cast<std::uint32_t>(length));
    put32_at(image, at + k_block_records_field, static_cast<std::uint32_t>(k_block_header_bytes));
    // The CRC is written last, so it covers the start, end, length and record fields already in
    // place.
    put32_at(image, at + k_block_crc_field, block_data_crc(std::span(image).subspan(at, length)));
}

std::vector<std::size_t> block_offsets(std::span<const std::uint8_t> image) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    while (at + k_block_header_bytes <= image.size()) {
        offsets.push_back(at);
        const std::size_t length = support::read_be32(image, at + k_block_length_field);
        // A zero length would make the walk repeat forever; the offset of that block is still
        // returned.
        if (length == 0) break;
        at += length;
    }
    return offsets;
}

std::vector<std::uint8_t> scramble(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out;
    out.reserve(image.size());
    std::uint8_t previous = k_scramble_seed;
    std::uint8_t step = 0;
    for (std::uint8_t plain : image) {
        // Each output byte feeds the next one, for example plain 00 20 gives 44 and then (0x20 −
        // 0x0F) ^ 0x44 = 0x55.
        const auto scrambled = static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain - step) ^ previous);
        out.push_back(scrambled);
        previous = scrambled;
        step = static_cast<std::uint8_t>(step + k_scramble_step);
    }
    return out;
}

std::string file_text(std::span<const std::uint8_t> scrambled) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "; Kestrel programming image\n; generated for testing\n";
    // Each line holds 32 digits and a newline, which is 33 characters per 16 bytes.
    text.reserve(text.size() + scrambled.size() / k_line_bytes * 33);
    for (std::size_t at = 0; at < scrambled.size(); ++at) {
        text.push_back(digits[scrambled[at] >> 4]);
        text.push_back(digits[scrambled[at] & 0x0F]);
        // A newline goes after every 16th byte and after the last byte, so a short final line is
        // still ended.
        if (at % k_line_bytes == k_line_bytes - 1 || at + 1 == scrambled.size()) text.push_back('\n');
    }
    return text;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // flush returns the stream, and it tests false if the open or any write failed.
    return static_cast<bool>(out.flush());
}

bool write_image_file(const std::string& path, const ImageSpec& spec) {
    return write_file(path, file_text(scramble(build_image(spec))));
}

std::string default_configuration(const std::string& command_line, const std::string& script) {
    // ordered_json keeps keys in insertion order, so dump writes command_line_parameters before
    // script_file.
    nlohmann::ordered_json cfg;
    cfg["image_configuration"]["command_line_parameters"] = command_line;
    cfg["image_configuration"]["script_file"] = base64_without_padding(script);
    return cfg.dump();
}

std::vector<std::uint8_t> pattern(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    // The seed is multiplied before use so that neighbouring seeds, such as main's seed + b, start
    // from very different states.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Each byte takes bits 16 to 23 of the state, and a count of 0 gives an empty vector.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace kestrel::image_maker
