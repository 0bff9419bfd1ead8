// SPDX-License-Identifier: MIT
// Raw access to the link for the link test special features: single bytes
// queued, sent, read and checked by the host, and a throughput test.
#include <cstring>
#include <limits>

#include "link/link_protocol.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::link {

namespace trace = support::trace;

namespace {

constexpr int k_test_blocks = 1000;
constexpr int k_test_block_bytes = 1000;
// The probe answers every test byte inverted in these bits, so an echo of
// the request (a loop-back cable, a stuck bus) cannot pass.
constexpr std::uint8_t k_test_reply_mask = 0xAA;

// References come from the host as untyped pointers with no alignment promise.
void store_int32(void* reference, std::int32_t value) {
    if (reference) std::memcpy(reference, &value, sizeof value);
}

std::int32_t clamp_to_int32(std::uint64_t value) {
    constexpr auto k_most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(value > k_most ? k_most : value);
}

bool is_accepted_no_op(std::uint32_t code) {
    return (code >= 0x58004000 && code <= 0x58004003) || (code >= 0x59000000 && code <= 0x59000003) ||
           code == 0x59000010 || code == 0x59000011;
}

}  // namespace

bool Link::link_test(void* reference1, void* reference2) {
    const std::uint32_t run = ++link_test_runs_;
    const std::uint64_t start = support::microsecond_clock();
    for (int block = 1; block <= k_test_blocks; ++block) {
        queue_byte(7);
        queue_byte(148);
        for (int j = 1; j <= k_test_block_bytes; ++j)
            queue_byte(static_cast<std::uint8_t>(static_cast<std::uint32_t>(block + j) + run));
        send_final_byte(0, k_default_send_time_out_ms);
        if (kind_ == LinkKind::kestrel) read_byte();
        for (int j = 1; j <= k_test_block_bytes; ++j) {
            const std::uint8_t received = read_byte();
            const auto expected =
                static_cast<std::uint8_t>(static_cast<std::uint8_t>(run + static_cast<std::uint32_t>(block + j)) ^
                                          k_test_reply_mask);
            if (received != expected || failed()) {
                carrier().say(support::concat("Error block ", block, " byte ", j));
                store_int32(reference1, j);
                return false;
            }
        }
        read_byte();
        if (kind_ == LinkKind::wayfinder) read_byte();
    }
    std::uint64_t elapsed = support::microsecond_clock() - start;
    if (elapsed == 0) elapsed = 1;  // a clock too coarse to see the test still yields a rate
    store_int32(reference1, clamp_to_int32(1'000'000'000'000ULL / elapsed));
    store_int32(reference2, clamp_to_int32(1'000'000'000ULL / elapsed));
    return true;
}

bool Link::run_raw_link_feature(std::uint32_t code, std::uint32_t value1, std::int32_t value2, std::int32_t value3,
                          void* reference1, void* reference2) {
    try {
        if (is_accepted_no_op(code)) return true;
        switch (code) {
            case 0x58005555: return link_test(reference1, reference2);
            case 0x58005556: queue_byte(static_cast<std::uint8_t>(value1)); return true;
            case 0x58005557:
                send_final_byte(static_cast<std::uint8_t>(value1 & 0xFF), raw_send_time_out_ms());
                return true;
            case 0x58005558:
                send_final_byte_on_channel(static_cast<std::uint8_t>(value1 & 0xFF), static_cast<std::uint8_t>(value2),
                                           static_cast<std::uint8_t>(value3), raw_send_time_out_ms());
                return true;
            case 0x58005559:
                if (!reference1) return false;
                *static_cast<std::uint8_t*>(reference1) = read_byte();
                return true;
            case 0x5800555A: {
                if (!reference1) return false;
                // The host asks for the state as 1/0, so a failed link is an answer here, not an error.
                std::uint8_t good = 0;
                try {
                    good = check_link() ? 1 : 0;
                } catch (const CommandException&) {
                    good = 0;
                }
                *static_cast<std::uint8_t*>(reference1) = good;
                return true;
            }
            case 0x5800555B: set_raw_send_time_out_ms(value1); return true;
            default: return false;
        }
    } catch (...) {
        KESTREL_TRACE("EXCEPTION OCCURED!!!!!");
        return false;
    }
}

}  // namespace kestrel::link
