// SPDX-License-Identifier: MIT
// Dynamic data: small blocks programmed into or read from the target while
// it sits in the programmer, and the status the programmer reports after a
// read (kept by the caller, per connection, until the next read).
#include <limits>

#include "transport/reply_buffer.h"

#include "device/command_set.h"
#include "device/command_wire.h"
#include "link/link_protocol.h"

namespace kestrel::device::commands {

namespace {

inline constexpr std::uint8_t k_dynamic_read = 46;
inline constexpr std::uint8_t k_dynamic_program = 93;
inline constexpr std::uint32_t k_dynamic_program_time_out_ms = 3000;

// Command byte and address ahead of the data of a dynamic program request.
inline constexpr std::size_t k_program_header_bytes = 5;

}  // namespace

bool dynamic_status_has_address(std::uint16_t status) {
    if (status == 0) return false;
    // The 0x700x group are verification results; only two of them name a place.
    if ((status & 0xFFF0) == 0x7000) return status == 0x7007 || status == 0x7008;
    return (status >> 8) != 0 && (status & 0xFF) > 2;
}

bool dynamic_program(link::Link& link, std::uint32_t address, std::span<const std::uint8_t> data) {
    // The last data byte is what completes the request, so without data
    // there is nothing to send; a block no request can hold would fail the
    // link for every later command.
    if (data.empty() || data.size() + k_program_header_bytes > link::k_max_request_bytes) return false;
    link.queue_byte(k_dynamic_program);
    wire::queue_long(link, address);
    link.queue_bytes(data.first(data.size() - 1));
    link.send_final_byte(data.back(), k_dynamic_program_time_out_ms);
    return wire::empty_reply(link);
}

bool dynamic_read_fits(std::size_t count) {
    static_assert(2 * ((k_max_dynamic_read_bytes + 1) / 2) + 2 + 1 <= transport::k_reply_capacity);
    return count != 0 && count <= k_max_dynamic_read_bytes;
}

bool dynamic_read(link::Link& link, std::uint32_t address, std::span<std::uint8_t> data, DynamicStatus& last) {
    if (!dynamic_read_fits(data.size())) return false;
    const auto count = static_cast<std::uint16_t>(data.size());
    link.queue_byte(k_dynamic_read);
    wire::queue_long(link, address);
    if (count < 256) {
        link.send_final_byte(static_cast<std::uint8_t>(count), k_default_time_out_ms);
    } else {
        wire::send_word_final(link, count, k_default_time_out_ms);
    }
    // An odd count leaves the low half of the last word unused.
    link.read_packed_bytes(data);
    const std::uint16_t status = link.read_word();
    std::optional<std::uint32_t> error_address;
    if (!link.failed() && dynamic_status_has_address(status)) error_address = wire::long_reply(link);
    // Zeros read from a failed link, and a reply longer than its status says,
    // are no status, least of all success.
    if (!link.reply_ends_here()) {
        last.status = k_unreadable_word;
        if (dynamic_status_has_address(status)) last.error_address = k_unreadable_long;
        return false;
    }
    last.status = status;
    if (error_address) last.error_address = *error_address;
    return status == 0;
}

}  // namespace kestrel::device::commands
