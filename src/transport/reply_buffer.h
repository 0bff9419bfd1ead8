// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrel::transport {

inline constexpr std::size_t k_reply_capacity = 8192;

// The payload of one reply, in a buffer that whoever asked for the exchange
// owns: a connection keeps one for its link, an interface request keeps one
// on its stack. No reply ever waits in a place another caller could reuse.
struct ReplyBuffer {
    // Left uninitialised on purpose: only the first `length` bytes mean anything.
    std::array<std::uint8_t, k_reply_capacity> bytes;
    std::uint32_t length = 0;

    std::span<const std::uint8_t> payload() const { return {bytes.data(), length}; }

    // Copies at most the capacity; false when the payload did not fit whole.
    bool assign(std::span<const std::uint8_t> from) {
        const std::size_t kept = std::min(from.size(), bytes.size());
        std::copy_n(from.begin(), kept, bytes.begin());
        length = static_cast<std::uint32_t>(kept);
        return kept == from.size();
    }
    void clear() { length = 0; }
};

// Replies carry texts the way C does: up to the first zero byte. Most are
// taken to at most this many bytes.
inline constexpr std::size_t k_max_reply_text = 255;

// Whether `bytes` end where their text ends: after a closing zero, nothing
// but the zeros of its padding. Anything else is not the text that was asked
// for. Control bytes inside are left to the caller: a stored image's
// description is whatever its file held, and a host must still be able to
// list (and erase) an image whose description is odd.
inline bool ends_with_its_text(std::span<const std::uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::none_of(end, bytes.end(), [](std::uint8_t byte) { return byte != 0; });
}

// Whether `bytes` hold one line of text as a reply carries it: no control
// bytes, and nothing after its closing zero but padding. Names and versions
// the programmer makes itself are never anything else.
inline bool is_single_text(std::span<const std::uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::none_of(bytes.begin(), end, [](std::uint8_t byte) { return byte < 0x20; }) &&
           ends_with_its_text(bytes);
}

// The text in `bytes` up to the first zero byte, at most `limit` bytes of it.
inline std::string text_up_to_zero(std::span<const std::uint8_t> bytes, std::size_t limit = k_max_reply_text) {
    bytes = bytes.first(std::min(bytes.size(), limit));
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

}  // namespace kestrel::transport
