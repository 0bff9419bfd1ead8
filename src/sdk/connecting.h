// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sdk {

// Opens the programmer named by a port name and gives it a handle; 0 on failure.
std::int32_t connectToKestrelInternal(std::string_view port_name);

// The handle of an open connection to the same port, else the lowest free one; 0 when full.
std::int32_t getConnectionHandle(std::int32_t port_type, std::string_view identifier);

// Entries of a connectToMultipleKestrels list: commas and blanks separate,
// double quotes protect, an empty entry between commas still counts.
std::vector<std::string> split_port_list(std::string_view list);

// The library-owned list whose address connectToMultipleKestrels hands out.
std::array<std::int32_t, 100>& multiple_connect_handles();

bool disconnect_handle(std::int32_t handle);

// Closes every connection and ends the initialised state (disconnect all, unload).
void close_all_connections();

}  // namespace kestrel::sdk

namespace kestrel::sdk {

// Enumerates every port kind again (the enumeration export).
void rebuild_port_table();

// U + E of the last enumeration (enumerating first when needed).
std::int32_t count_autodetected_kestrels();

// Text `information_type` (1 IP, 2 unique ID, 3 port name) of autodetected
// programmer `index`; an empty text and -17 / -18 when out of range.
const char* autodetected_kestrel_information(std::int32_t index, std::int32_t information_type);

// Connects every entry of a port list; true only when all connected.
bool connect_multiple(const char* port_names, std::int32_t** handles, std::int32_t* number_of_opens);

// The older connect by port type (5 USB, 6 Ethernet, 7 serial).
std::int32_t connect_by_port_type(std::int32_t port_type, std::int32_t identifier_type, const char* identifier);

// Network traffic goes out through this local address from now on.
void use_local_address(const char* address);

}  // namespace kestrel::sdk
