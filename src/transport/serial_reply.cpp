// SPDX-License-Identifier: MIT
#include "transport/serial_reply.h"

namespace kestrel::transport::serial {

ReplyRead read_reply_frame(const std::function<bool(std::uint8_t&)>& next_byte, ReplyBuffer& into) {
    into.clear();
    std::uint8_t byte = 0;
    if (!next_byte(byte)) return ReplyRead::no_first_byte;
    std::uint32_t length = byte;
    if (length == 0) {
        std::uint8_t high = 0;
        std::uint8_t low = 0;
        if (!next_byte(high) || !next_byte(low)) return ReplyRead::broken_off;
        length = (std::uint32_t{high} << 8) | low;
    }
    // A length beyond the buffer cannot be a reply of ours; taking it would
    // overrun the buffer, and a cut reply would pass for a whole one.
    if (length > into.bytes.size()) return ReplyRead::too_long;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (!next_byte(into.bytes[i])) {
            into.length = i;
            return ReplyRead::broken_off;
        }
    }
    into.length = length;
    return ReplyRead::complete;
}

}  // namespace kestrel::transport::serial
