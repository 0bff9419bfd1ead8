// SPDX-License-Identifier: MIT
#include "transport/serial_reply.h"

#include "support/byte_order.h"

namespace kestrel::transport::serial {

ReplyRead read_reply_frame(const std::function<bool(std::uint8_t&)>& next_byte, ReplyBuffer& into) {
    into.clear();
    std::uint8_t byte = 0;
    if (!next_byte(byte)) return ReplyRead::no_first_byte;
    std::uint32_t length = byte;
    if (length == 0) {
        std::uint8_t length_bytes[2] = {};
        if (!next_byte(length_bytes[0]) || !next_byte(length_bytes[1])) return ReplyRead::broken_off;
        length = support::read_be16(length_bytes, 0);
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
