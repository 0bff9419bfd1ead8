// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::sdk {

// The library-owned storage behind the texts returned to one thread.
struct ResultRing {
    std::array<std::string, 16> slots;
    std::size_t next = 0;

    // Copies `text` into the next slot and returns its characters.
    const char* store(std::string_view text);
    // The same, taking over a text's memory instead of copying it when the
    // text fills most of it: results run to 100 KB (property values).
    const char* store_taking(std::string&& text);
};

// Copies `text` into the next of the calling thread's 16 library-owned slots
// and returns its characters. The pointer stays valid until this thread has
// received 16 further texts; other threads' calls do not touch it, nor does
// this thread's end. An empty text gives a pointer to a zero byte, never nullptr.
const char* return_string(std::string_view text);
// The same for a text the caller gives up, whose memory the slot may take over.
const char* return_taken_string(std::string&& text);

}  // namespace kestrel::sdk
