// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::sdk {

// The library-owned storage behind returned texts (part of the library context).
struct ResultRing {
    std::array<std::string, 16> slots;
    std::size_t next = 0;
};

// Copies `text` into the next of 16 library-owned slots and returns its
// characters. The pointer stays valid until 16 further texts have been
// returned; an empty text gives a pointer to a zero byte, never nullptr.
const char* return_string(std::string_view text);

}  // namespace kestrel::sdk
