// SPDX-License-Identifier: MIT
#pragma once

// How a Meridian framework section image is laid out, cut into writes and
// checked: the pure part of a section update, so that it can be tested
// without a device.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::firmware::meridian {

// The update family of the hardware: 1 a Wayfinder probe, 2 a Kestrel programmer.
inline constexpr int k_family_wayfinder = 1;
inline constexpr int k_family_kestrel = 2;

// Inclusive bounds of the addresses a section's records may occupy.
struct AddressRange {
    std::uint32_t base = 0;
    std::uint32_t last = 0;
    bool contains(std::uint32_t address) const { return address >= base && address <= last; }
};

// Where the rewritable flash of a family begins (sections 1 to 4 start here).
std::uint32_t region_start(int family) noexcept;
AddressRange accepted_range(int section, int family) noexcept;

// Bootloader sections go in smaller writes than the rest.
std::size_t chunk_size(int section) noexcept;

struct Chunk {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// The writes that program a section: `image` holds the section's bytes from
// `base` on (bytes past its end read as erased, 0xFF), and `end_address` is
// where the last record ends. The chunks run from `base` up to and including
// the one that starts at or after `end_address`; a chunk of erased bytes is
// left out, except in sections 5 and 6, which are written whole.
std::vector<Chunk> chunks_to_write(int section, std::span<const std::uint8_t> image, std::uint32_t base,
                                   std::uint32_t end_address);

// The checksum the interface stores beside a section image. Family 2: over the
// first `image_length` bytes of `image`. Family 1: over the whole region of
// 9728 blocks of 64 bytes from the region start, whatever the image length,
// with bytes past the end of `image` read as erased.
std::uint32_t section_crc(int family, std::span<const std::uint8_t> image, std::size_t image_length);

}  // namespace kestrel::firmware::meridian
