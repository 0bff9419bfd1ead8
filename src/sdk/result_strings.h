// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace kestrel::sdk {

// Copies `text` into the next of 16 library-owned slots and returns its
// characters. The pointer stays valid until 16 further texts have been
// returned; an empty text gives a pointer to a zero byte, never nullptr.
const char* return_string(std::string_view text);

}  // namespace kestrel::sdk
