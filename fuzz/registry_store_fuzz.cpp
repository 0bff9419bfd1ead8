// SPDX-License-Identifier: MIT
// The registry store is a file anyone may edit. Whatever it holds, a read
// must give a value of the asked-for kind or nothing; a value written must
// read back from the new text, and the write must leave every other value
// of the key as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/registry_store.h"

namespace registry = kestrel::platform::registry;

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto hive = input.ConsumeBool() ? registry::Hive::current_user : registry::Hive::local_machine;
    const std::string key = input.ConsumeRandomLengthString(40);
    const std::string name = input.ConsumeRandomLengthString(16);
    const std::string other = input.ConsumeRandomLengthString(16);
    const std::string value = input.ConsumeRandomLengthString(16);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const auto other_before = registry::read_string_in(text, hive, key, other);
    static_cast<void>(registry::read_integer_in(text, hive, key, name));

    if (const auto written = registry::write_string_in(text, hive, key, name, value)) {
        if (registry::read_string_in(*written, hive, key, name) != value) std::abort();
        if (registry::read_integer_in(*written, hive, key, name)) std::abort();
        if (!same_ignoring_case(name, other) && other_before &&
            registry::read_string_in(*written, hive, key, other) != other_before)
            std::abort();
        if (const auto again = registry::write_integer_in(*written, hive, key, name, -7)) {
            if (registry::read_integer_in(*again, hive, key, name) != -7) std::abort();
        }
    }
    return 0;
}
