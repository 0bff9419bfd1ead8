// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/ethernet_transport.h"

namespace kestrel::transport::ethernet {

inline constexpr std::uint32_t k_discovery_silence_ms = 50;
// However busy the network, collection ends after this long.
inline constexpr std::uint32_t k_discovery_collection_limit_ms = 2000;

// Discovery itself is part of EthernetTransport (transport/ethernet_transport.h).

}  // namespace kestrel::transport::ethernet
