// SPDX-License-Identifier: MIT
#include "sdk_queries.h"

#include <mutex>

#include "KestrelControlSDK.h"

namespace kestrel::station {

namespace {

// The library hands out texts that the next call may replace.
std::mutex g_library;

// A null text becomes an empty string. The copy is made while g_library is still held.
std::string text_of(const char* text) { return text ? text : ""; }

}  // namespace

// Ports are enumerated before the count is queried, and indexes run from 1 to count. The three
// texts are copied in the order of Discovered's fields: port, address, name.
std::vector<Discovered> discover_programmers() {
    const std::lock_guard lock(g_library);
    enumerateAllPorts();
    std::vector<Discovered> found;
    const std::int32_t count = queryNumberOfAutodetectedKestrels();
    for (std::int32_t index = 1; index <= count; ++index)
        found.push_back({text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_PORT_NAME)),
                         text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_IP_ADDRESS)),
                         text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_UNIQUE_ID))});
    return found;
}

std::string image_description(const std::string& path) {
    const std::lock_guard lock(g_library);
    const char* text = nullptr;
    std::string file = path;
    // The path is copied because the call takes a writable char buffer. A false return gives an
    // empty description.
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_IMAGE_DESCRIPTION, 0, 0, 0, 0, &text, file.data())) return {};
    return text_of(text);
}

}  // namespace kestrel::station
