// SPDX-License-Identifier: MIT
#include "sdk/result_strings.h"

#include "sdk/library_context.h"

namespace kestrel::sdk {

const char* return_string(std::string_view text) {
    // Callers hold the API lock, which is what makes the shared ring safe.
    ResultRing& r = library_context().results;
    std::string& slot = r.slots[r.next];
    r.next = (r.next + 1) % r.slots.size();
    slot.assign(text);
    return slot.c_str();
}

}  // namespace kestrel::sdk
