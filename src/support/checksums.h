// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::support {

// CRC-8 of serial frames and firmware blocks: polynomial 0x07, register
// starting at 0, not reflected, no final inversion.
std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t register_value = 0);

// CRC-32 used on the wire and in files: the reflected IEEE polynomial
// (0xEDB88320) in table form, register starting at 0 and no final inversion.
// Note that this differs from the common zlib value, which inverts both ends.
// Passing the previous result as `register_value` continues a running CRC.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t register_value = 0);

// The CRC-32 of A followed by B, from crc32(A), crc32(B) and B's length:
// lets a transfer that checks every chunk also check the whole without
// reading the bytes a second time.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::size_t length_b);

// The CRC-32 of consecutive pieces, joined from each piece's own CRC.
// Uploads join many pieces of one length, so the joiner keeps the operator
// of the last length it met and each join of that length costs one
// multiplication.
class Crc32Joiner {
public:
    void append(std::uint32_t piece_crc, std::size_t piece_length);
    std::uint32_t value() const { return value_; }

private:
    std::uint32_t value_ = 0;
    std::size_t operator_length_ = 0;
    std::uint32_t operator_ = 1U << 31;  // x^0: what zero bytes multiply by
};

}  // namespace kestrel::support
