// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>

#include "transport/reply_buffer.h"

namespace kestrel::transport::serial {

enum class ReplyRead {
    complete,       // the reply (possibly empty) is in the buffer
    no_first_byte,  // nothing came at all
    broken_off,     // the reply stopped part way
    too_long,       // announced more than a reply buffer holds
};

// Reads one reply frame (length byte; when it is 0, a 16-bit big-endian
// length; then the payload) from `next_byte`, which yields false when a byte
// does not come.
ReplyRead read_reply_frame(const std::function<bool(std::uint8_t&)>& next_byte, ReplyBuffer& into);

}  // namespace kestrel::transport::serial
