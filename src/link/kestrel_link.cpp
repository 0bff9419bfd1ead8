// SPDX-License-Identifier: MIT
// The Kestrel link: each command goes whole, as one request, through the
// connection's carrier; the reply must end with the acknowledgement byte.
#include "link/link_protocol.h"

namespace kestrel::link {

void Link::kestrel_send(std::uint8_t value, std::uint32_t time_out_ms) {
    if (!append_request_byte(value)) return;
    // A one-byte request has no second byte to raise.
    if (request_count_ >= 2) request_[1] = static_cast<std::uint8_t>(request_[1] + second_byte_increment_);

    const bool replied = carrier_
                             ->exchange({request_.data(), request_count_}, channel_,
                                        add_time_out(time_out_ms, k_exchange_allowance_ms), reply_)
                             .has_value();
    request_count_ = 0;
    // Whatever was left of the previous reply is not this command's.
    reply_length_ = 0;
    read_offset_ = 0;
    if (!replied) {
        fail_link(" ERROR RECEIVING RESPONSE FROM HARDWARE : HS_ERROR := 0");
        return;
    }

    const std::size_t length = reply_.length;
    // Only the very last byte counts: an 0xEE inside the payload is data.
    if (length == 0 || reply_.bytes[length - 1] != k_acknowledge_byte) {
        fail_link(" ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0");
        return;
    }
    reply_length_ = length - 1;
    status_ = k_link_good;
}

std::uint32_t Link::kestrel_read(std::size_t count) {
    if (reply_length_ - read_offset_ < count) {
        status_ = k_link_failed;
        return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | reply_.bytes[read_offset_++];
    return value;
}

bool Link::reply_ends_here() {
    if (failed()) return false;
    if (kind_ != LinkKind::kestrel || read_offset_ == reply_length_) return true;
    reject_reply();
    return false;
}

void Link::reject_reply() { fail_link(" ERROR REPLY NOT SHAPED AS ITS COMMAND'S ANSWER : HS_ERROR := 0"); }

}  // namespace kestrel::link
