// SPDX-License-Identifier: MIT
// The Kestrel link: each command goes whole, as one request, through the
// device exchange; the reply must end with the acknowledgement byte.
#include <algorithm>

#include "link/device_connection.h"
#include "link/link_protocol_state.h"
#include "transport/response_buffer.h"

namespace kestrel::link::detail {

void kestrel_send(std::uint8_t value, std::uint32_t time_out_ms) {
    auto& s = state();
    if (!append_request_byte(value)) return;
    // A one-byte request has no second byte to raise.
    if (s.request_count >= 2) s.request[1] = static_cast<std::uint8_t>(s.request[1] + s.second_byte_increment);

    const bool replied = device_connection().exchange({s.request.data(), s.request_count}, s.channel,
                                                      add_time_out(time_out_ms, k_exchange_allowance_ms));
    s.request_count = 0;
    // Whatever was left of the previous reply is not this command's.
    s.reply_length = 0;
    s.read_offset = 0;
    if (!replied) {
        fail_link(" ERROR RECEIVING RESPONSE FROM HARDWARE : HS_ERROR := 0");
        return;
    }

    const auto& response = transport::response_buffer();
    const std::size_t length = std::min<std::size_t>(response.length, response.bytes.size());
    // Only the very last byte counts: an 0xEE inside the payload is data.
    if (length == 0 || response.bytes[length - 1] != k_acknowledge_byte) {
        fail_link(" ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0");
        return;
    }
    std::copy_n(response.bytes.begin(), length - 1, s.reply.begin());
    s.reply_length = length - 1;
    set_HS_ERROR(k_link_good);
}

std::uint32_t kestrel_read(std::size_t count) {
    auto& s = state();
    if (s.reply_length - s.read_offset < count) {
        set_HS_ERROR(k_link_failed);
        return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | s.reply[s.read_offset++];
    return value;
}

}  // namespace kestrel::link::detail
