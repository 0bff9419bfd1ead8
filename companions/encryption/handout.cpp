// SPDX-License-Identifier: MIT
// Buffers handed to the caller. freeMemKXcrypt gets only a pointer, yet a
// buffer may hold a private key or a plaintext, so each one carries a small
// header in front with its size: release() can then wipe the whole of it,
// and a pointer without the header's mark is refused instead of freed.
#include <cstring>
#include <limits>

#include "crypto_parts.h"

namespace kexxon::crypto {

namespace {

struct alignas(16) Header {
    std::uint64_t mark;
    std::uint64_t size;  // of the whole allocation, header included
};
constexpr std::uint64_t k_live_mark = 0x4B58435259505431ull;  // "KXCRYPT1"
constexpr std::uint64_t k_max_length = std::numeric_limits<std::int32_t>::max();

std::uint8_t* allocate(std::size_t payload) {
    const std::size_t size = sizeof(Header) + payload;
    auto* header = static_cast<Header*>(OPENSSL_malloc(size));
    if (header == nullptr) return nullptr;
    header->mark = k_live_mark;
    header->size = size;
    return reinterpret_cast<std::uint8_t*>(header + 1);
}

}  // namespace

int hand_out(ByteView bytes, std::uint8_t** out, std::int32_t* length) {
    if (out == nullptr || length == nullptr) return k_bad_argument;
    if (bytes.size() > k_max_length) return k_bad_argument;
    // One spare byte, so an empty result is still a pointer the caller can free.
    std::uint8_t* buffer = allocate(bytes.size() + 1);
    if (buffer == nullptr) return k_no_memory;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = 0;
    *out = buffer;
    *length = static_cast<std::int32_t>(bytes.size());
    return k_ok;
}

int hand_out_text(std::string_view text, char** out, std::int32_t* length) {
    if (out == nullptr) return k_bad_argument;
    std::uint8_t* buffer = nullptr;
    std::int32_t size = 0;
    const int result = hand_out({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &buffer, &size);
    if (result != k_ok) return result;
    *out = reinterpret_cast<char*>(buffer);
    if (length != nullptr) *length = size;
    return k_ok;
}

int hand_out_texts(std::string_view first, char** first_out, std::int32_t* first_length, std::string_view second,
                   char** second_out, std::int32_t* second_length) {
    if (int result = hand_out_text(first, first_out, first_length); result != k_ok) return result;
    if (int result = hand_out_text(second, second_out, second_length); result != k_ok) {
        release(*first_out);
        *first_out = nullptr;
        if (first_length != nullptr) *first_length = 0;
        return result;
    }
    return k_ok;
}

int release(void* pointer) noexcept {
    if (pointer == nullptr) return k_bad_argument;
    Header* header = static_cast<Header*>(pointer) - 1;
    if (header->mark != k_live_mark || header->size < sizeof(Header)) return k_bad_argument;
    header->mark = 0;
    OPENSSL_clear_free(header, header->size);
    return k_ok;
}

}  // namespace kexxon::crypto
