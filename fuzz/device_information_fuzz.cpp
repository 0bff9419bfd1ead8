// SPDX-License-Identifier: MIT
// Device information replies come straight off the network (discovery) or a
// device link; nothing in them may crash the parser or grow a field past 255.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/device_information.h"

using kestrel::transport::DeviceInformation;

namespace {
void check(const DeviceInformation& record) {
    for (const std::string* text : {&record.device_name, &record.text_4, &record.text_7, &record.text_8,
                                    &record.text_13, &record.text_14, &record.mac_address, &record.first_duration,
                                    &record.second_duration, &record.revision, &record.tail}) {
        if (text->size() > kestrel::transport::k_short_text_capacity) std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    DeviceInformation record;
    kestrel::transport::parse_device_information_reply(reply, record, nullptr);
    check(record);

    // The model-0 path asks the programmer for the missing fields; answer
    // with oversized texts to check they are bounded too.
    kestrel::transport::MissingFieldQuery query;
    const std::string long_answer(size + 300, 'x');
    query.text_14 = [&] { return long_answer; };
    query.mac_address = [&] { return long_answer; };
    query.first_duration = [&] { return long_answer; };
    query.second_duration = [&] { return long_answer; };
    DeviceInformation queried;
    kestrel::transport::parse_device_information_reply(reply, queried, &query);
    check(queried);

    if (size >= 4) {
        std::uint32_t seconds = 0;
        for (int i = 0; i < 4; ++i) seconds = (seconds << 8) | data[i];
        // 2^32 - 1 seconds is 7101 weeks: "7101w03d" is the longest text.
        if (kestrel::transport::duration_text(seconds).size() > 8) std::abort();
    }
    return 0;
}
