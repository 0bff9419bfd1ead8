// SPDX-License-Identifier: MIT
// The Kestrel link takes a reply only when its very last byte is the
// acknowledgement 0xEE, and serves byte, word and packed reads from what came
// before it. Whatever a programmer answers, a read must return exactly the
// reply's bytes in order, or fail the link once the reply runs out; it must
// never reach past the reply or count more pending than is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scripted_link.h"

using kestrel::fuzz::FuzzInput;
using kestrel::fuzz::ScriptedLink;
namespace kx = kestrel::link;

namespace {

// What the link should hold: the acknowledged reply and how far it was read.
struct Expected {
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    std::size_t left() const { return reply.size() - offset; }
};

void check_send(ScriptedLink& scripted, Expected& expected) {
    kx::Link& l = scripted.link;
    // The link sees what a reply buffer holds of the programmer's answer.
    const std::vector<std::uint8_t>& answer = scripted.carrier->last_reply();
    const std::span<const std::uint8_t> sent(answer.data(), std::min(answer.size(), kestrel::transport::k_reply_capacity));
    const bool acknowledged = !sent.empty() && sent.back() == kx::k_acknowledge_byte;
    if (l.failed() == acknowledged) std::abort();
    expected.reply.assign(sent.begin(), acknowledged ? sent.end() - 1 : sent.begin());
    expected.offset = 0;
    if (l.reply_length() != expected.reply.size()) std::abort();
    const auto held = l.reply_bytes();
    if (!std::equal(held.begin(), held.end(), expected.reply.begin(), expected.reply.end())) std::abort();
}

std::uint32_t expected_value(const Expected& expected, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | expected.reply[expected.offset + i];
    return value;
}

void check_read(kx::Link& l, Expected& expected, std::uint8_t choice) {
    const std::size_t count = choice % 3 == 0 ? 1 : 2;
    if (choice % 3 == 2) {
        std::vector<std::uint8_t> out(choice / 3 % 40);
        const std::size_t needed = 2 * ((out.size() + 1) / 2);
        const bool ok = l.read_packed_bytes(out);
        if (ok != (needed <= expected.left())) std::abort();
        if (!ok) return;
        if (!std::equal(out.begin(), out.end(), expected.reply.begin() + static_cast<std::ptrdiff_t>(expected.offset)))
            std::abort();
        expected.offset += needed;
        return;
    }
    const bool enough = count <= expected.left();
    const std::uint32_t value = count == 1 ? l.read_byte() : l.read_word();
    if (l.failed() == enough) std::abort();
    if (!enough) {
        if (value != 0 || l.word_register() != 0) std::abort();
        return;
    }
    if (value != expected_value(expected, count) || l.word_register() != value) std::abort();
    expected.offset += count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    ScriptedLink scripted(input);
    kx::Link& l = scripted.link;
    Expected expected;
    while (!input.empty()) {
        // Whoever identifies the link makes it good again after a failure.
        l.set_HS_ERROR(kx::k_link_good);
        l.reset_request_buffers();
        const std::uint8_t reads = input.byte();
        l.queue_byte(0x07);
        l.send_final_byte(0x01);
        check_send(scripted, expected);
        for (std::uint8_t r = 0; r < reads % 16 && !l.failed(); ++r) {
            check_read(l, expected, input.byte());
            if (!l.failed() && l.reply_pending() != expected.left()) std::abort();
        }
        if (l.failed() && l.reply_pending() != 0) std::abort();
    }
    return 0;
}
