// SPDX-License-Identifier: MIT
#pragma once

// The programmer's own (interface) firmware as the update protocols see it:
// the versions of its parts, whether it runs its bootloader, its flash, and
// the staging area of the older update protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::sim {

// Flash addressed by absolute address. Only pages that were ever written
// take memory, so a host may address the whole of a 32-bit space without
// the simulator growing; everything else reads erased (0xFF).
class SparseFlash {
public:
    static constexpr std::uint32_t k_page_bytes = 4096;

    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t count) const;
    void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void erase(std::uint32_t address, std::size_t count);
    bool blank(std::uint32_t address, std::size_t count) const;
    // The wire's CRC-32 over `count` bytes from `address`.
    std::uint32_t crc32(std::uint32_t address, std::size_t count) const;
    std::size_t pages_in_use() const { return pages_.size(); }

private:
    using Page = std::array<std::uint8_t, k_page_bytes>;
    std::map<std::uint32_t, Page> pages_;  // by page number
};

// Where an image says which version it is: at this offset from its
// section's base, "KFWV" and the version (major * 100 + minor) big-endian.
inline constexpr std::uint32_t k_version_marker_offset = 0x100;
inline constexpr std::array<std::uint8_t, 4> k_version_marker_tag{'K', 'F', 'W', 'V'};
std::optional<std::uint32_t> version_marker(const SparseFlash& flash, std::uint32_t section_base);
// "major.minor", the minor in two digits.
std::string version_text(std::uint32_t version);

// The older protocol stages a whole image before the programmer commits it.
inline constexpr std::uint32_t k_staging_bytes = 0x80000;
inline constexpr std::uint32_t k_staging_sector_bytes = 0x10000;
inline constexpr std::size_t k_staging_sectors = k_staging_bytes / k_staging_sector_bytes;

struct InterfaceFirmware {
    // ---- configuration: versions are major * 100 + minor; 0 = the
    // framework version derived from the identity ----
    std::uint32_t bootloader_version = 0;
    std::uint32_t bootstrap_version = 0;
    std::uint32_t application_version = 0;
    bool in_bootloader = false;

    // ---- run-time state ----
    SparseFlash flash;
    // The stored checksum of the bootloader region no longer stands: its
    // sector or the region was erased since it last verified.
    bool region_checksum_erased = false;
    // The application's CRC record was invalidated and no valid one came since.
    bool application_record_erased = false;
    // The section code of the last write to internal flash: whether the
    // region now holds a bootloader (0) or a bootstrap (5) image.
    std::uint8_t region_written_as = 0;
    // The version of the image behind the last valid CRC record; it runs
    // from the next reboot on.
    std::optional<std::uint32_t> application_pending;

    // The older protocol's staging area (offsets 0..k_staging_bytes-1).
    SparseFlash staging;
    std::array<bool, k_staging_sectors> staging_erased{};  // since the last commit
    bool committed = false;
};

}  // namespace kestrel::sim
