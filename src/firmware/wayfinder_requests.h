// SPDX-License-Identifier: MIT
#pragma once

// The request codes with which an older Wayfinder probe takes new firmware.
// The probe's firmware and the update speak them; the simulated probe takes
// them from here too, so the two cannot drift apart. The flash requests'
// second byte is raised by the probe's request code (0, or 128 for probes of
// the newer subtypes).

#include <cstdint>

namespace kestrel::firmware::wayfinder_requests {

inline constexpr std::uint8_t k_probe_request = 7;  // first byte of every request below
inline constexpr std::uint8_t k_program = 10;
inline constexpr std::uint8_t k_erase_sector = 11;
inline constexpr std::uint8_t k_erase_verify = 12;
inline constexpr std::uint8_t k_open_flash = 133;
inline constexpr std::uint8_t k_close_flash = 134;
// Ours: the probe restarts into the image it left the factory with.
inline constexpr std::uint8_t k_restart_factory = 143;
inline constexpr std::uint8_t k_restart_updated = 144;
inline constexpr std::uint8_t k_upgrade_crc8 = 149;

// The sectors of the 16 KB update block.
inline constexpr int k_first_sector = 64;
inline constexpr int k_last_sector = 95;

}  // namespace kestrel::firmware::wayfinder_requests
