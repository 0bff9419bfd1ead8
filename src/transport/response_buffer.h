// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::transport {

inline constexpr std::size_t k_response_capacity = 8192;

// Payload of the last reply, whichever transport brought it. The link layer
// and the interface requests read it after the exchange that filled it.
struct ResponseBuffer {
    std::array<std::uint8_t, k_response_capacity> bytes{};
    std::uint32_t length = 0;

    std::span<const std::uint8_t> payload() const { return {bytes.data(), length}; }

    // Copies at most the capacity; false when the payload did not fit whole.
    bool assign(std::span<const std::uint8_t> payload);
    void clear() { length = 0; }
};

// The one buffer of the process; every user holds the API lock.
ResponseBuffer& response_buffer();

}  // namespace kestrel::transport
