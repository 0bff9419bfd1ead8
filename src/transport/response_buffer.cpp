// SPDX-License-Identifier: MIT
#include "transport/response_buffer.h"

#include <algorithm>

namespace kestrel::transport {

bool ResponseBuffer::assign(std::span<const std::uint8_t> payload) {
    const std::size_t kept = std::min(payload.size(), bytes.size());
    std::copy_n(payload.begin(), kept, bytes.begin());
    length = static_cast<std::uint32_t>(kept);
    return kept == payload.size();
}

ResponseBuffer& response_buffer() {
    // Leaked on purpose: the unload path may still read it after static destructors ran.
    static ResponseBuffer* buffer = new ResponseBuffer;
    return *buffer;
}

}  // namespace kestrel::transport
