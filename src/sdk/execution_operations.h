// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

// The work of the execution, error, dynamic-data and device-action exports,
// run inside the export frame.

namespace kestrel::sdk {

// Returned when the programmer's last error code cannot be read, and used as the failure result of
// get_last_error_code. Being nonzero, it counts as an error in number_of_errors.
inline constexpr std::uint16_t k_unreadable_error_code = 0xEEEE;
// Address counterpart of the marker above: returned before any start, without a session, or when
// the export fails.
inline constexpr std::uint32_t k_unreadable_error_address = 0xEEEEEEEE;

bool start_image(std::int32_t handle, std::int32_t image_id);
bool start_image_legacy(std::int32_t handle, std::int32_t image_id);
// Returns 1 when a started image has finished, 0 while busy or on failure.
std::int32_t execution_status(std::int32_t handle);
std::int32_t number_of_errors(std::int32_t handle);
std::int32_t error_code(std::int32_t handle, std::int32_t error_number);
std::uint16_t last_error_code(std::int32_t handle);
std::uint32_t last_error_address(std::int32_t handle);
bool dynamic_program(std::int32_t handle, std::uint32_t address, std::uint16_t length, const std::uint8_t* data);
bool dynamic_read(std::int32_t handle, std::uint32_t address, std::uint16_t length, std::uint8_t* data);
bool reset_programmer(std::int32_t handle, std::int32_t reset_delay_ms);
std::string firmware_version(std::int32_t handle);
bool set_active_security_code(std::int32_t handle, const char* code);
bool toggle_target_power(std::int32_t handle);

}  // namespace kestrel::sdk
