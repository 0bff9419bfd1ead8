// SPDX-License-Identifier: MIT
#pragma once

// Image files damaged in the ways files get damaged on their way to a
// production line (cut short, a line lost or garbled, a field overwritten),
// each made from one good image so that everything else about it is known.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "image_maker.h"

namespace kestrel::testing {

struct DamagedImage {
    const char* what;
    std::string text;  // the file's content
    // What an add records: the file is refused before the programmer is
    // touched (-6 its data, -8 its description or metadata), or, when the
    // library cannot tell, the programmer refuses it (-13).
    int code;
    // What the image file reader judges it (device::image::soundness).
    int judged;
    bool reaches_programmer = false;
};

namespace damage {

constexpr std::size_t k_comment_lines = 2;  // what image_maker::file_text writes first
constexpr std::size_t k_line_bytes = 16;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string text_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

inline std::string file_of(const std::vector<std::uint8_t>& image) {
    return image_maker::file_text(image_maker::scramble(image));
}

// The file line that holds image byte `at`.
inline std::size_t line_of(std::size_t at) { return k_comment_lines + at / k_line_bytes; }

inline void put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(at + i) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Another hexadecimal digit in the same place.
inline char flipped(char digit) { return digit == '0' ? '1' : '0'; }

}  // namespace damage

// `spec` needs at least two algorithm blocks of a kilobyte or more.
inline std::vector<DamagedImage> damaged_images(const image_maker::ImageSpec& spec) {
    using namespace damage;
    const std::vector<std::uint8_t> good = image_maker::build_image(spec);
    const std::vector<std::size_t> blocks = image_maker::block_offsets(good);
    const std::vector<std::string> lines = lines_of(file_of(good));
    const std::size_t middle_of_last = line_of((blocks.back() + good.size()) / 2);
    const std::size_t header_length = blocks.at(1);
    std::vector<DamagedImage> cases;

    std::vector<std::string> garbled = lines;
    garbled.at(middle_of_last)[5] = 'X';
    cases.push_back({"a data line with a character that is no digit", text_of(garbled), -6, 38});

    const std::vector<std::string> half(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2));
    cases.push_back({"cut in half", text_of(half), -6, 39});

    std::vector<std::string> missing = lines;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(line_of(blocks.at(1) + 512)));
    cases.push_back({"one data line missing", text_of(missing), -6, 39});

    std::vector<std::uint8_t> past = good;
    put32(past, blocks.back() + 8, 0x00100000);
    cases.push_back({"the last block's length past the data", file_of(past), -6, 39});

    std::vector<std::uint8_t> disagreeing = good;
    put32(disagreeing, blocks.at(1) + 8, static_cast<std::uint32_t>(blocks.at(2) - blocks.at(1) + 16));
    cases.push_back({"a length field that disagrees with the chain", file_of(disagreeing), -6, 39});

    std::vector<std::uint8_t> records = good;
    put32(records, blocks.at(1) + 28, 0x7FFFFFF0);
    cases.push_back({"a huge record list offset", file_of(records), -6, 39});

    image_maker::ImageSpec control = spec;
    control.description = spec.description + "\x01\x02";
    cases.push_back({"a description with control bytes", image_maker::file_text(image_maker::scramble(
                                                              image_maker::build_image(control))), -8, 40});

    // The header block's CRC covers the metadata offset and the strings, so
    // it is sealed again: only the library's own check can see these.
    std::vector<std::uint8_t> metadata_offset = good;
    put32(metadata_offset, 248, 0x7FFFFFF0);
    image_maker::seal_block(metadata_offset, 0, header_length, spec.base_address);
    cases.push_back({"a huge metadata offset", file_of(metadata_offset), -8, 41});

    std::vector<std::uint8_t> metadata_length = good;
    put32(metadata_length, 1280, 0x7FFFFFF0);
    image_maker::seal_block(metadata_length, 0, header_length, spec.base_address);
    cases.push_back({"a metadata string longer than the image", file_of(metadata_length), -8, 41});

    std::vector<std::string> flip = lines;
    flip.at(middle_of_last)[7] = flipped(flip.at(middle_of_last)[7]);
    cases.push_back({"a flipped hex digit", text_of(flip), -13, 0, true});
    return cases;
}

}  // namespace kestrel::testing
