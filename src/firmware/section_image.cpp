// SPDX-License-Identifier: MIT
#include "firmware/section_image.h"

#include <algorithm>

#include "support/checksums.h"

namespace kestrel::firmware::meridian {

namespace {

constexpr std::uint8_t k_erased = 0xFF;
constexpr std::size_t k_bootloader_chunk = 224;
constexpr std::size_t k_chunk = 1200;
// Family 1's checksum covers its whole rewritable region, up to the sector
// that holds the checksum, not just the image.
constexpr std::size_t k_family1_crc_blocks = 9728;
constexpr std::size_t k_family1_crc_block = 64;

// Elsewhere a chunk of erased bytes is already in place after the region
// erase; sections 5 and 6 lie outside that region, so they take every chunk.
bool writes_every_chunk(int section) { return section == 5 || section == 6; }

// `length` bytes of `image` from `offset`, erased past its end.
std::vector<std::uint8_t> slice(std::span<const std::uint8_t> image, std::size_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length, k_erased);
    if (offset < image.size()) {
        const std::size_t present = std::min(length, image.size() - offset);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), present, bytes.begin());
    }
    return bytes;
}

std::uint32_t crc_padded(std::span<const std::uint8_t> image, std::size_t length) {
    const std::size_t present = std::min(length, image.size());
    std::uint32_t crc = support::crc32(image.first(present));
    const std::vector<std::uint8_t> erased(std::min<std::size_t>(length - present, 4096), k_erased);
    for (std::size_t left = length - present; left > 0;) {
        const std::size_t step = std::min(left, erased.size());
        crc = support::crc32(std::span(erased).first(step), crc);
        left -= step;
    }
    return crc;
}

}  // namespace

std::uint32_t region_start(int family) noexcept { return family == k_family_wayfinder ? 0x60000 : 0x88000; }

AddressRange accepted_range(int section, int family) noexcept {
    switch (section) {
        case 5: return {0x8000000, 0x81F7FFF};
        case 6: return {0x9000000, 0x91F7FFF};
        default: return {region_start(family), 0xF7FFF};
    }
}

std::size_t chunk_size(int section) noexcept {
    return section == 1 || section == 2 ? k_bootloader_chunk : k_chunk;
}

std::vector<Chunk> chunks_to_write(int section, std::span<const std::uint8_t> image, std::uint32_t base,
                                   std::uint32_t end_address) {
    const std::size_t size = chunk_size(section);
    // The image cannot reach past its buffer, whatever end the caller names.
    const std::size_t span = std::min<std::size_t>(end_address > base ? end_address - base : 0, image.size());
    const std::size_t last = (span + size - 1) / size;
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i <= last; ++i) {
        std::vector<std::uint8_t> bytes = slice(image, i * size, size);
        const bool erased = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == k_erased; });
        if (erased && !writes_every_chunk(section)) continue;
        chunks.push_back({static_cast<std::uint32_t>(base + i * size), std::move(bytes)});
    }
    return chunks;
}

std::uint32_t section_crc(int family, std::span<const std::uint8_t> image, std::size_t image_length) {
    if (family == k_family_wayfinder) return crc_padded(image, k_family1_crc_blocks * k_family1_crc_block);
    return crc_padded(image, image_length);
}

}  // namespace kestrel::firmware::meridian
