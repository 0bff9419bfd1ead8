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

constexpr std::uint32_t k_crc32_polynomial = 0xEDB88320U;

// Eight tables for slicing by eight: table[k][b] is the register after byte b
// followed by k zero bytes, so eight bytes cost eight lookups and no loop-
// carried dependency per byte. Images and property documents run to megabytes.
using Crc32Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Crc32Tables make_crc32_tables() {
    Crc32Tables tables{};
    for (std::uint32_t index = 0; index < 256; ++index) {
        std::uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1U) ? ((value >> 1) ^ k_crc32_polynomial) : (value >> 1);
        tables[0][index] = value;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t index = 0; index < 256; ++index)
            tables[k][index] = (tables[k - 1][index] >> 8) ^ tables[0][tables[k - 1][index] & 0xFF];
    return tables;
}

constexpr auto k_crc8_table = make_crc8_table();
constexpr auto k_crc32_tables = make_crc32_tables();

std::uint32_t crc32_byte(std::uint32_t register_value, std::uint8_t byte) {
    return (register_value >> 8) ^ k_crc32_tables[0][(register_value ^ byte) & 0xFF];
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Product of two polynomials modulo the CRC polynomial, in the reflected
// bit order of the register (bit 31 is x^0).
std::uint32_t multiply_modulo(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1U << 31; bit != 0 && a != 0; bit >>= 1) {
        if (a & bit) {
            product ^= b;
            a ^= bit;
        }
        b = (b & 1U) ? (b >> 1) ^ k_crc32_polynomial : b >> 1;
    }
    return product;
}

// x^(8 * length) modulo the polynomial: what appending `length` zero bytes
// multiplies the register by.
std::uint32_t zero_bytes_operator(std::size_t length) {
    std::uint32_t result = 1U << 31;   // x^0
    std::uint32_t square = 1U << 23;   // x^8: one zero byte
    for (; length != 0; length >>= 1) {
        if (length & 1U) result = multiply_modulo(square, result);
        square = multiply_modulo(square, square);
    }
    return result;
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t register_value) {
    for (std::uint8_t byte : bytes) register_value = k_crc8_table[register_value ^ byte];
    return register_value;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t register_value) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    const auto& t = k_crc32_tables;
    for (; left >= 8; left -= 8, p += 8) {
        const std::uint32_t low = load_le32(p) ^ register_value;
        const std::uint32_t high = load_le32(p + 4);
        register_value = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
                         t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; left != 0; --left, ++p) register_value = crc32_byte(register_value, *p);
    return register_value;
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::size_t length_b) {
    // With a zero start and no final inversion the CRC is linear: the
    // register after A, carried through B's length of zero bytes, plus B's own.
    return multiply_modulo(zero_bytes_operator(length_b), crc_a) ^ crc_b;
}

void Crc32Joiner::append(std::uint32_t piece_crc, std::size_t piece_length) {
    if (piece_length != operator_length_) {
        operator_ = zero_bytes_operator(piece_length);
        operator_length_ = piece_length;
    }
    value_ = multiply_modulo(operator_, value_) ^ piece_crc;
}

}  // namespace kestrel::support
