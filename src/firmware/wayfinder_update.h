// SPDX-License-Identifier: MIT
#pragma once

// Rewrites the updated-firmware block of an older Wayfinder probe (one
// without the Meridian framework): the probe is restarted into its factory
// image, the block is erased, programmed from an S-record file, read back,
// keyed and given its CRC-8, and the probe is restarted into the new image.
// One attempt only; retrying after a failure is the caller's decision.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/srecord.h"
#include "firmware/update_progress.h"
#include "link/link_protocol.h"

namespace kestrel::firmware {

// The host's flash addresses of the block the update rewrites.
inline constexpr std::uint32_t k_wayfinder_flash_first = 0xF8000;
inline constexpr std::uint32_t k_wayfinder_flash_last = 0xFBFFF;
inline constexpr std::size_t k_wayfinder_block_bytes = 0x4000;
using WayfinderImage = std::array<std::uint8_t, k_wayfinder_block_bytes>;

// The block as the update programs it: 0xFF wherever the file has no data.
// A record outside the block is left out, unless `refuse_outside` is set,
// in which case there is no image.
std::optional<WayfinderImage> place_wayfinder_image(std::span<const DataRecord> records, bool refuse_outside);

// The checksum the probe compares before it starts the updated image: the
// CRC-8 of the block without its last two bytes (key and checksum).
std::uint8_t wayfinder_image_crc8(const WayfinderImage& image);

// The records of the update file read last, for a caller that names no file.
using WayfinderRecords = std::vector<DataRecord>;

// `request_code` is added to the flash commands' code byte: 0, or 128 on
// WinDriver-class probes of subtypes 1 to 4. A file read replaces
// `read_last`. Texts go to `progress`, which is ended (successful or failed)
// before this returns. Never throws.
bool update_wayfinder_probe(link::Link& link, const std::string& file_path, std::uint8_t request_code,
                            WayfinderRecords& read_last, UpdateProgress& progress);

}  // namespace kestrel::firmware
