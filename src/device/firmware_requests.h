// SPDX-License-Identifier: MIT
#pragma once

// The interface requests with which a programmer below the Meridian framework
// generation takes new firmware: the update is staged in a reserved flash
// area (erased sector by sector, written piece by piece), checked, and then
// committed by the programmer itself.

#include <cstdint>
#include <span>
#include <string>

#include "link/link_protocol.h"
#include "support/outcome.h"

namespace kestrel::device::firmware_requests {

// The staging area: sectors 16 to 23, 64 KB each, addressed 0..0x7FFFF.
inline constexpr std::uint8_t k_first_staging_sector = 16;
inline constexpr std::uint8_t k_last_staging_sector = 23;
inline constexpr std::uint32_t k_staging_last_address = 0x7FFFF;
// Firmware addresses go on the wire less this offset (modulo 2^32).
inline constexpr std::uint32_t k_staging_wire_offset = 0x0FF70000;
// One memory write request carries at most this many data bytes (the
// shortest serial frame less the request's own bytes).
inline constexpr std::size_t k_memory_write_piece = 228;
// The programmer needs this long to copy a committed image into place.
inline constexpr std::uint32_t k_commit_wait_ms = 12000;

// Requests 0x3C and 0x3D on channel 1: the programmer enters and leaves its
// update mode (model code > 3 only).
support::Outcome<> enter_update_mode(link::Link& link, std::uint8_t model_code);
support::Outcome<> leave_update_mode(link::Link& link);

// Request 0x05 on channel 2; the first reply byte is nonzero when erased.
support::Outcome<> erase_staging_sector(link::Link& link, std::uint8_t sector);

// Request 0x07 on channel 2, cut into pieces; stops at the first piece the
// programmer does not take.
support::Outcome<> write_staging(link::Link& link, std::uint32_t address, std::span<const std::uint8_t> data);

// Request 0x28 on channel 2: the programmer's CRC-32 over the first
// `byte_count` staged bytes, given the host's for comparison.
support::Outcome<std::uint32_t> staged_crc(link::Link& link, std::uint32_t byte_count, std::uint32_t crc);

// Request 0x1F on channel 2, the copy time, then 0x20 on channel 2: true
// when the programmer reports the image installed. `sleep` makes the wait.
using Sleep = void (*)(std::uint32_t milliseconds);
support::Outcome<> commit_staged_image(link::Link& link, Sleep sleep);

}  // namespace kestrel::device::firmware_requests
