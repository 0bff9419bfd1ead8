// SPDX-License-Identifier: MIT
#include "scripted_link.h"

#include <algorithm>
#include <memory>

namespace kestrel::fuzz {

// Returns 0 once the input is used up, so a target can keep making choices past the end without
// reading outside the buffer.
std::uint8_t FuzzInput::byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
}

std::optional<std::span<const std::uint8_t>> FuzzInput::reply() {
    if (rest_.empty()) return std::nullopt;
    // The length is big-endian: bytes 0x01 0x02 ask for 258 bytes. If the input ends after the
    // first length byte, byte() supplies 0 for the second. When fewer bytes remain than asked, the
    // reply is cut to what is left rather than refused.
    std::size_t length = std::size_t{byte()} << 8;
    length |= byte();
    length = std::min(length, rest_.size());
    const auto bytes = rest_.first(length);
    rest_ = rest_.subspan(length);
    return bytes;
}

// Each call consumes one reply from the input. exchanges_ counts every call, and unanswered_
// counts only the calls that found the input empty.
support::Outcome<> ScriptedCarrier::exchange(std::span<const std::uint8_t>, std::uint8_t, std::uint32_t,
                                             transport::ReplyBuffer& reply) {
    ++exchanges_;
    // Both buffers are cleared before reading, so an unanswered exchange cannot leave the previous
    // reply visible through reply or last_reply().
    reply.clear();
    last_reply_.clear();
    const auto bytes = input_.reply();
    if (!bytes) {
        ++unanswered_;
        return support::Fault::no_answer;
    }
    last_reply_.assign(bytes->begin(), bytes->end());
    // A transport never hands over more than a reply holds; a longer datagram
    // is cut the same way.
    reply.assign(*bytes);
    return support::success();
}

support::Outcome<> ScriptedCarrier::open_ethernet(std::string_view, std::uint16_t, bool) {
    return support::Fault::not_available;
}
support::Outcome<> ScriptedCarrier::open_usb(int, int) { return support::Fault::not_available; }
support::Outcome<> ScriptedCarrier::open_serial(int, std::int64_t, bool) { return support::Fault::not_available; }

ScriptedLink::ScriptedLink(FuzzInput& input)
    : carrier(new ScriptedCarrier(input)), link(std::unique_ptr<transport::Carrier>(carrier)) {
    // The link is marked as Kestrel and already open, so link code goes straight to exchange
    // without an open call; every open_* here would fail.
    link.set_kind(link::LinkKind::kestrel);
    link.set_port_open(true);
}

}  // namespace kestrel::fuzz
