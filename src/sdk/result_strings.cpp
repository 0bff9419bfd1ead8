// SPDX-License-Identifier: MIT
#include "sdk/result_strings.h"

#include <array>
#include <string>

namespace kestrel::sdk {
namespace {

constexpr std::size_t k_slot_count = 16;

struct ResultRing {
    std::array<std::string, k_slot_count> slots;
    std::size_t next = 0;
};

ResultRing& ring() {
    // Leaked on purpose: a host may still read the last texts while the library unloads.
    static ResultRing* instance = new ResultRing;
    return *instance;
}

}  // namespace

const char* return_string(std::string_view text) {
    // Callers hold the API lock, which is what makes the shared ring safe.
    ResultRing& r = ring();
    std::string& slot = r.slots[r.next];
    r.next = (r.next + 1) % k_slot_count;
    slot.assign(text);
    return slot.c_str();
}

}  // namespace kestrel::sdk
