// SPDX-License-Identifier: MIT
#pragma once

// Every number the programmers put on a link, in a datagram or in a reply goes
// high byte first; these are the library's only readers and writers of that
// order. (The simulator keeps its own on purpose, so that a mistake here
// cannot hide by being made on both sides.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::support {

namespace byte_order_detail {

template <typename Word>
constexpr Word read_big_endian(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    Word value = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) value = static_cast<Word>((value << 8) | bytes[offset + i]);
    return value;
}

template <typename Word>
constexpr std::optional<Word> read_big_endian_checked(std::span<const std::uint8_t> bytes,
                                                      std::size_t offset) noexcept {
    // Written so that an offset near SIZE_MAX cannot wrap round and pass.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(Word)) return std::nullopt;
    return read_big_endian<Word>(bytes, offset);
}

template <typename Word>
constexpr void write_big_endian(std::span<std::uint8_t> buffer, std::size_t offset, Word value) noexcept {
    for (std::size_t i = sizeof(Word); i-- > 0;) {
        buffer[offset + i] = static_cast<std::uint8_t>(value);
        value = static_cast<Word>(value >> 8);
    }
}

template <typename Word>
void append_big_endian(std::vector<std::uint8_t>& out, Word value) {
    for (std::size_t shift = 8 * sizeof(Word); shift > 0;) {
        shift -= 8;
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace byte_order_detail

// The caller has checked that the bytes reach offset + 2 (or + 4).
constexpr std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return byte_order_detail::read_big_endian<std::uint16_t>(bytes, offset);
}
constexpr std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return byte_order_detail::read_big_endian<std::uint32_t>(bytes, offset);
}

// Nothing when the bytes end before the number does: for lengths that arrive from outside.
constexpr std::optional<std::uint16_t> read_be16_checked(std::span<const std::uint8_t> bytes,
                                                         std::size_t offset) noexcept {
    return byte_order_detail::read_big_endian_checked<std::uint16_t>(bytes, offset);
}
constexpr std::optional<std::uint32_t> read_be32_checked(std::span<const std::uint8_t> bytes,
                                                         std::size_t offset) noexcept {
    return byte_order_detail::read_big_endian_checked<std::uint32_t>(bytes, offset);
}

// The caller has checked that the buffer reaches offset + 2 (or + 4).
constexpr void write_be16(std::span<std::uint8_t> buffer, std::size_t offset, std::uint16_t value) noexcept {
    byte_order_detail::write_big_endian(buffer, offset, value);
}
constexpr void write_be32(std::span<std::uint8_t> buffer, std::size_t offset, std::uint32_t value) noexcept {
    byte_order_detail::write_big_endian(buffer, offset, value);
}

inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    byte_order_detail::append_big_endian(out, value);
}
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    byte_order_detail::append_big_endian(out, value);
}

}  // namespace kestrel::support
