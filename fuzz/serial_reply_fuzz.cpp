// SPDX-License-Identifier: MIT
// A serial line delivers whatever the far end (or line noise) sends. The
// reply reader must keep every byte inside the reply buffer and never
// report a reply it did not take whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/serial_reply.h"

using kestrel::transport::ReplyBuffer;
using kestrel::transport::serial::ReplyRead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ReplyBuffer buffer;
    std::size_t position = 0;
    const auto result = kestrel::transport::serial::read_reply_frame(
        [&](std::uint8_t& byte) {
            if (position >= size) return false;
            byte = data[position++];
            return true;
        },
        buffer);
    if (buffer.length > buffer.bytes.size()) std::abort();
    if (result == ReplyRead::complete) {
        const std::size_t header = (size > 0 && data[0] == 0) ? 3 : 1;
        if (position != header + buffer.length) std::abort();
        for (std::size_t i = 0; i < buffer.length; ++i)
            if (buffer.bytes[i] != data[header + i]) std::abort();
    }
    return 0;
}
