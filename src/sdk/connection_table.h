// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::sdk {

inline constexpr int k_max_handle = 100;

enum PortType : std::int32_t { k_port_usb = 5, k_port_ethernet = 6, k_port_serial = 7 };

// One connection. Record 0 is never a connection: it carries the global
// DLL-layer error code that mirrors every handle's last error.
struct Kestrel_Data_Array_type {
    std::int32_t model_code = 0;
    std::int32_t port_type = 0;
    std::uint8_t medium = 0;
    bool open = false;
    std::string identifier;  // compared byte for byte when a handle is looked up for reuse
    bool started = false;
    std::uint32_t saved_hs_error = 0;
    std::int32_t dll_error = 0;
    std::string device_information;
};

// Legacy programmers answer the older command forms; current-generation ones
// add the JSON channel and the error queue.
inline bool is_legacy_device(std::int32_t model_code) {
    return model_code < 2 || (model_code >= 10 && model_code <= 12);
}
inline bool is_current_generation_device(std::int32_t model_code) { return model_code >= 13 && model_code <= 16; }

// The table and the selection live under the API lock; nothing here locks.
Kestrel_Data_Array_type& connection_record(int handle);  // 0..100
inline bool is_valid_handle(std::int32_t handle) { return handle >= 1 && handle <= k_max_handle; }
std::int32_t current_handle();
std::int32_t highest_handle_in_use();
void set_highest_handle_in_use(std::int32_t handle);
void clear_connection_table();

// Stores the code into the handle's record and into record 0 (record 0 alone
// for a handle outside 0..100), so every error is also the global one.
void setKestrelDllLayerErrorCode(std::int32_t handle, std::int32_t code);
std::int32_t getKestrelDllLayerErrorCode(std::int32_t handle);
bool has_dll_error(std::int32_t handle);

// Validates the handle (-21 outside 1..100, -3 when not open) and makes its
// connection current: swaps the link status words and selects its transport.
bool set_kestrel_handle(std::int32_t handle);

// True (and -9 recorded) when the current link has stopped answering.
bool wasContactLost(std::int32_t handle);

}  // namespace kestrel::sdk
