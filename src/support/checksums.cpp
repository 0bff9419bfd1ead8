// SPDX-License-Identifier: MIT
#include "support/checksums.h"

#include <array>

namespace kestrel::support {

namespace {

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned value = index;
        for (int bit = 0; bit < 8; ++bit) value = (value & 0x80) ? ((value << 1) ^ 0x07) : (value << 1);
        table[index] = static_cast<std::uint8_t>(value);
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t index = 0; index < 256; ++index) {
        std::uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1U) ? ((value >> 1) ^ 0xEDB88320U) : (value >> 1);
        table[index] = value;
    }
    return table;
}

constexpr auto k_crc8_table = make_crc8_table();
constexpr auto k_crc32_table = make_crc32_table();

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t register_value) {
    for (std::uint8_t byte : bytes) register_value = k_crc8_table[register_value ^ byte];
    return register_value;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t register_value) {
    for (std::uint8_t byte : bytes) register_value = (register_value >> 8) ^ k_crc32_table[(register_value ^ byte) & 0xFF];
    return register_value;
}

}  // namespace kestrel::support
