// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/device_information.h"

namespace kestrel::transport::ethernet {

inline constexpr int k_max_discovered = 100;
inline constexpr std::uint32_t k_discovery_silence_ms = 50;
// However busy the network, collection ends after this long.
inline constexpr std::uint32_t k_discovery_collection_limit_ms = 2000;

// Resets the discovery table and broadcasts the identity request.
void broadcast_find_kestrels();

// Collects replies until one wait of `time_out_ms` stays silent.
bool receive_responses_To_Find_Kestrels(std::uint32_t time_out_ms);

// Collects with the 50 ms silence rule and sorts by address text; the count found.
int discover();

int discovery_count();
// Index 1..discovery_count().
const DeviceInformation& discovery_record(int index);

bool ethernet_unavailable();

// True and the programmer's address (at most `capacity` characters) in
// `address` when a programmer of that name is known or can be found.
bool find_kestrel_by_name(std::string_view name, std::string& address, std::size_t capacity);


}  // namespace kestrel::transport::ethernet
