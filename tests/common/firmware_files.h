// SPDX-License-Identifier: MIT
#pragma once

// Interface firmware update files for tests: an S-record file of one
// section's image, with the version marker the simulated interface firmware
// reads ("KFWV" and the version, big-endian, 0x100 bytes past the section's
// base) and, when asked, runs of erased bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/section_image.h"
#include "firmware/srecord.h"

namespace kestrel::testing {

struct ErasedRun {
    std::size_t offset = 0;  // from the section's base
    std::size_t length = 0;
};

struct FirmwareImageSpec {
    int section = 5;
    int family = firmware::meridian::k_family_kestrel;
    std::uint32_t version = 0;  // major * 100 + minor; 0: no marker
    std::size_t bytes = 4096;   // from the base; at least what the marker needs
    std::vector<ErasedRun> erased_runs{};
};

inline constexpr std::size_t k_version_marker_offset = 0x100;
inline constexpr std::size_t k_version_marker_bytes = 8;
// Records of this many bytes, as firmware files commonly hold.
inline constexpr std::size_t k_firmware_record_bytes = 32;

inline std::uint32_t firmware_base(const FirmwareImageSpec& spec) {
    return firmware::meridian::accepted_range(spec.section, spec.family).base;
}

// The image from the section's base on. The pattern stays below 0xFF so
// that only the erased runs read as erased.
inline std::vector<std::uint8_t> firmware_image_bytes(const FirmwareImageSpec& spec) {
    std::size_t size = spec.bytes;
    if (spec.version != 0) size = std::max(size, k_version_marker_offset + k_version_marker_bytes);
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 7 + 13) % 251);
    for (const ErasedRun& run : spec.erased_runs) {
        const std::size_t from = std::min(run.offset, size);
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(from), std::min(run.length, size - from), 0xFF);
    }
    if (spec.version != 0) {
        const std::uint8_t marker[k_version_marker_bytes] = {
            'K', 'F', 'W', 'V', static_cast<std::uint8_t>(spec.version >> 24), static_cast<std::uint8_t>(spec.version >> 16),
            static_cast<std::uint8_t>(spec.version >> 8), static_cast<std::uint8_t>(spec.version)};
        std::copy(std::begin(marker), std::end(marker), image.begin() + k_version_marker_offset);
    }
    return image;
}

// The image as data records at its absolute addresses; erased runs are
// written out like any other bytes.
inline std::vector<firmware::DataRecord> firmware_records(const FirmwareImageSpec& spec) {
    const std::vector<std::uint8_t> image = firmware_image_bytes(spec);
    const std::uint32_t base = firmware_base(spec);
    std::vector<firmware::DataRecord> records;
    for (std::size_t at = 0; at < image.size(); at += k_firmware_record_bytes) {
        const std::size_t length = std::min(k_firmware_record_bytes, image.size() - at);
        records.push_back({static_cast<std::uint32_t>(base + at),
                           std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at),
                                                     image.begin() + static_cast<std::ptrdiff_t>(at + length))});
    }
    return records;
}

inline std::string firmware_srecord_text(const FirmwareImageSpec& spec) {
    return firmware::write_srecords(firmware_records(spec));
}

// Writes the file; false when it cannot be written.
inline bool write_firmware_file(const std::string& path, const FirmwareImageSpec& spec) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << firmware_srecord_text(spec);
    return static_cast<bool>(out.flush());
}

}  // namespace kestrel::testing
