// SPDX-License-Identifier: MIT
// The Wayfinder link: the library frames each command itself and talks to the
// probe's port byte by byte. Waits are busy polls of the microsecond clock so
// that a reply is taken the moment it arrives.
#include "link/link_protocol.h"
#include "support/microsecond_clock.h"
#include "support/trace_log.h"

namespace kestrel::link {

namespace {

constexpr std::uint64_t k_first_byte_poll_us = 1'000'000;
constexpr std::uint64_t k_read_poll_us = 1'000'000;
constexpr std::uint32_t k_acknowledge_grace_ms = 50;
// A probe that keeps streaming would otherwise hold the drain forever.
constexpr std::size_t k_max_stale_bytes = 65536;

// Bytes left over from an earlier command would be taken as this command's
// acknowledgement, so they go before anything is sent.
void drain_stale_bytes(WayfinderPort& port, const char* status_prefix) {
    std::size_t discarded = 0;
    while (port.unread_count() > 0 && discarded < k_max_stale_bytes) {
        KESTREL_TRACE(std::string(status_prefix) + " : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!");
        while (port.unread_count() > 0 && discarded < k_max_stale_bytes) {
            std::uint8_t stale = 0;
            if (port.read({&stale, 1}) != 1) return;
            ++discarded;
        }
    }
}

std::uint64_t elapsed_since(std::uint64_t start) { return support::microsecond_clock() - start; }

}  // namespace

void Link::wayfinder_send(std::uint8_t value, std::uint32_t time_out_ms) {
    auto& port = wayfinder_port();
    drain_stale_bytes(port, status_prefix());
    if (!append_request_byte(value)) return;

    const std::size_t count = payload_count_;
    frame_[0] = 0xAA;
    frame_[1] = 0x55;
    frame_[2] = static_cast<std::uint8_t>(count >> 8);
    frame_[3] = static_cast<std::uint8_t>(count & 0xFF);
    const bool written = port.write_frame({frame_.data(), k_wayfinder_header_bytes + count},
                                          add_time_out(time_out_ms, k_transfer_allowance_ms), response_expected_);
    payload_count_ = 0;
    if (!written) {
        set_HS_ERROR(k_link_failed);
        return;
    }
    if (!response_expected_) return;

    if (port.unread_count() == 0 || port.port_error()) {
        if (port_class_ == PortClass::windriver) {
            // The reply transfer has already timed out or failed; the read below finds nothing.
            set_HS_ERROR(k_link_failed);
        } else {
            const std::uint64_t start = support::microsecond_clock();
            while (port.unread_count() == 0 && !port.port_error() && elapsed_since(start) <= k_first_byte_poll_us) {
            }
            const bool byte_came = port.unread_count() > 0;
            if (!byte_came &&
                elapsed_since(start) > std::uint64_t{add_time_out(time_out_ms, k_acknowledge_grace_ms)} * 1000) {
                set_HS_ERROR(k_link_failed);
                return;
            }
            if (port.port_error()) {
                set_HS_ERROR(k_link_failed);
                return;
            }
            // Otherwise the read blocks for at most the port's own read time-out.
        }
    }

    std::uint8_t acknowledgement = 0;
    if (port.read({&acknowledgement, 1}) != 1 || acknowledgement != k_acknowledge_byte)
        fail_link(" ERROR RECEIVING 0xEE FROM HARDWARE : HS_ERROR := 0");
}

std::uint32_t Link::wayfinder_read(std::size_t count, bool& ok) {
    auto& port = wayfinder_port();
    ok = false;
    if (port.unread_count() < count) {
        const std::uint64_t start = support::microsecond_clock();
        while (port.unread_count() < count && elapsed_since(start) <= k_read_poll_us) check_link();
        if (port.unread_count() < count) {
            set_HS_ERROR(k_link_failed);
            return 0;
        }
    }
    std::uint8_t bytes[2] = {};
    if (count > sizeof bytes || port.read({bytes, count}) != count) {
        set_HS_ERROR(k_link_failed);
        return 0;
    }
    ok = true;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace kestrel::link
