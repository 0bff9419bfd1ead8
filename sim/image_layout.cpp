// SPDX-License-Identifier: MIT
// What the programmer reads in and does to the bytes of an image it stores:
// the unscrambling, the block chain and the description.
#include <algorithm>
#include <functional>
#include <utility>

#include "device/image_file.h"
#include "image_store.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t k_unscramble_step = 15;
constexpr std::uint16_t k_description_stop = 0xFFFF;

bool is_pad(char c) { return c == '\0' || c == '\xFF'; }

}  // namespace

std::uint8_t Unscrambler::next(std::uint8_t scrambled) {
    const auto plain = static_cast<std::uint8_t>((scrambled ^ previous) + step);
    previous = scrambled;
    step = static_cast<std::uint8_t>(step + k_unscramble_step);
    return plain;
}

void for_each_block(std::span<const std::uint8_t> image,
                    const std::function<void(std::size_t at, std::uint32_t length)>& visit) {
    std::size_t at = 0;
    // A chain that runs off the end or claims a zero length ends the walk,
    // so a damaged image cannot keep the programmer here.
    while (at + k_image_block_length_field + 4 <= image.size()) {
        const std::uint32_t length = wire::get32(image, at + k_image_block_length_field);
        visit(at, length);
        if (length == 0) break;
        at += length;
    }
}

bool blocks_check_out(std::span<const std::uint8_t> image) {
    std::size_t at = 0;
    while (at < image.size() && image.size() - at >= device::image::k_block_header_bytes) {
        const std::uint32_t length = wire::get32(image, at + k_image_block_length_field);
        if (length < device::image::k_block_header_bytes || length > image.size() - at) break;
        const auto block = image.subspan(at, length);
        if (wire::get32(block, k_image_block_crc_field) != device::image::block_data_crc(block)) return false;
        at += length;
    }
    if (at == 0) return false;
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(),
                       [](std::uint8_t byte) { return byte == k_erased_byte; });
}

void mark_stored_blocks(std::vector<std::uint8_t>& image) {
    for_each_block(image, [&](std::size_t at, std::uint32_t) {
        if (at + k_image_block_mutable_byte < image.size()) image[at + k_image_block_mutable_byte] ^= k_stored_block_mark;
    });
}

std::vector<std::uint32_t> algorithm_block_sizes(const StoredImage& image) {
    if (image.bytes.empty()) return {image.size_bytes};
    std::vector<std::uint32_t> sizes;
    bool header = true;
    for_each_block(image.bytes, [&](std::size_t at, std::uint32_t length) {
        if (std::exchange(header, false) || length == 0 || sizes.size() == k_most_algorithm_blocks) return;
        // A last block that claims more than the image holds counts only what is there.
        sizes.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(length, image.bytes.size() - at)));
    });
    return sizes;
}

std::string image_description(std::span<const std::uint8_t> image) {
    const std::size_t end = std::min(image.size(), k_image_description_end);
    std::string text;
    for (std::size_t at = k_image_description_offset; at + 2 <= end; at += 2) {
        if (wire::get16(image, at) == k_description_stop) break;
        text.push_back(static_cast<char>(image[at]));
        text.push_back(static_cast<char>(image[at + 1]));
    }
    while (!text.empty() && is_pad(text.back())) text.pop_back();
    return text;
}

}  // namespace kestrel::sim
