// SPDX-License-Identifier: MIT
#include "support/checksums.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTREL_CRC32_FOLDING 1
#include <immintrin.h>
#else
#define KESTREL_CRC32_FOLDING 0
#endif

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

#if KESTREL_CRC32_FOLDING
// `x` carried past the next 16 bytes (or 64, with the wider constants) and added to them.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folding with carry-less multiplication, sixteen bytes a step: a 100 KB
// upload's CRC otherwise costs more processor time than everything else the
// library does for it. The constants are x^k mod P for the reflected
// polynomial (the fold distances 512+64, 512, 128+64, 128 and 64 bits), then
// P and its Barrett quotient; `length` is a multiple of 16, at least 64.
__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folded(const std::uint8_t* p, std::size_t length,
                                                                  std::uint32_t register_value) {
    const __m128i k_r2r1 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k_r4r3 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k_r5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i k_polynomial = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i k_low32 = _mm_set_epi32(0, 0, 0, -1);
    const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(register_value)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    for (p += 64, length -= 64; length >= 64; p += 64, length -= 64) {
        x1 = fold(x1, k_r2r1, load(p));
        x2 = fold(x2, k_r2r1, load(p + 16));
        x3 = fold(x3, k_r2r1, load(p + 32));
        x4 = fold(x4, k_r2r1, load(p + 48));
    }
    x1 = fold(x1, k_r4r3, x2);
    x1 = fold(x1, k_r4r3, x3);
    x1 = fold(x1, k_r4r3, x4);
    for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k_r4r3, load(p));

    // 128 bits to 64, then to 32, then the Barrett reduction to the register.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(k_r4r3, x1, 0x01), _mm_srli_si128(x1, 8));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, k_low32), k_r5, 0x00), _mm_srli_si128(x1, 4));
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x1, k_low32), k_polynomial, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, k_low32), k_polynomial, 0x00);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, quotient), 4)));
}

bool has_carryless_multiply() {
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") != 0;
    }();
    return present;
}

// Below this the setup of the folding costs more than it saves.
constexpr std::size_t k_min_folded_bytes = 128;
#endif

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t register_value) {
#if KESTREL_CRC32_FOLDING
    if (bytes.size() >= k_min_folded_bytes && has_carryless_multiply()) {
        const std::size_t folded = bytes.size() & ~std::size_t{15};
        register_value = crc32_folded(bytes.data(), folded, register_value);
        bytes = bytes.subspan(folded);
    }
#endif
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
