// SPDX-License-Identifier: MIT
#pragma once

// How every word command on the link channel answers: its payload and the
// acknowledgement byte, or the unknown answer for a request of the wrong
// shape, which fails the host's link just as real hardware that misread a
// command would.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "simulator.h"
#include "wire.h"

namespace kestrel::sim::link_reply {

inline constexpr std::uint8_t k_ack = 0xEE;

inline Reply refused() { return Reply::of({0x00}); }

// A request of the wrong shape is as good as unknown to the programmer.
inline Reply misshapen(ProgrammerState& state) {
    ++state.counters.unknown_requests;
    return refused();
}

inline Reply acknowledged(std::vector<std::uint8_t> payload = {}) {
    payload.push_back(k_ack);
    return Reply::of(std::move(payload));
}

inline Reply words(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> payload;
    for (std::uint16_t value : values) wire::put16(payload, value);
    return acknowledged(std::move(payload));
}

inline Reply word_reply(std::uint16_t value) { return words({value}); }

// A handler for a request that is exactly the code and `arguments` bytes.
inline RequestHandler exact(std::size_t arguments, Reply (*answer)(ProgrammerState&, const Request&)) {
    return [arguments, answer](ProgrammerState& state, const Request& request) {
        if (request.bytes.size() != 1 + arguments) return misshapen(state);
        return answer(state, request);
    };
}

}  // namespace kestrel::sim::link_reply
