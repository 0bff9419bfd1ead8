// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/link_protocol.h"
#include "support/outcome.h"

// The word commands a programmer understands, each as one call on the link of
// the connection it is given; once the link has failed they send nothing and
// report the sentinels below instead of reading.

namespace kestrel::device::commands {

inline constexpr std::uint16_t k_unreadable_word = 0xEEEE;
inline constexpr std::uint32_t k_unreadable_long = 0xEEEEEEEE;
inline constexpr std::uint16_t k_done = 0xFFFF;

inline constexpr std::uint32_t k_default_time_out_ms = 5000;
inline constexpr std::uint32_t k_select_time_out_ms = 3000;
inline constexpr std::uint32_t k_store_time_out_ms = 60000;

// Counts (low byte of the reply word); 0 when the link failed.
std::uint8_t count_internal_images(link::Link& link);   // 27
std::uint8_t count_external_images(link::Link& link);   // 102
// 27 for media 1, 102 for media 2.
std::uint8_t count_images_on_media(link::Link& link, std::uint8_t media);

// 28 then, while the link is good, 65: the image number is the programmer's
// own (external images counted after the internal ones). True when the link
// stayed good through both.
bool start_image(link::Link& link, std::uint8_t image_number);

// 28: true when the link stayed good.
bool select_image(link::Link& link, std::uint8_t image_number, std::uint32_t time_out_ms = k_select_time_out_ms);
// 50: the whole reply payload as text; empty when the link failed.
std::string image_description(link::Link& link, std::uint8_t image_number, std::uint32_t time_out_ms = k_select_time_out_ms);
// 65: true when the link stayed good.
bool start_selected_image(link::Link& link);
// 95: true while running (also when the link failed).
bool execution_busy(link::Link& link);
// 51 / 56: the sentinels when the link had failed.
std::uint16_t last_error_code(link::Link& link);
std::uint32_t last_error_address(link::Link& link);

// 93: refuses a count of 0 (and one that no request can hold) without
// traffic; true when the link stayed good.
bool dynamic_program(link::Link& link, std::uint32_t address, std::span<const std::uint8_t> data);

// 46: fills `data` (its size is the count); true only when the link stayed
// good and the status word is 0. Refuses without traffic a count of 0, and
// one whose reply (the data, the status word and the acknowledgement byte)
// no datagram can hold: the programmer could never answer it.
// The status the programmer reported after the last read on a connection.
struct DynamicStatus {
    std::uint16_t status = 0;         // k_unreadable_word when the link failed during the read
    std::uint32_t error_address = 0;  // kept from the last status that carried one
};
inline constexpr std::size_t k_max_dynamic_read_bytes = 8188;
bool dynamic_read_fits(std::size_t count);
// The read's status goes to `last`.
bool dynamic_read(link::Link& link, std::uint32_t address, std::span<std::uint8_t> data, DynamicStatus& last);
// Whether the programmer appends an error address to this status word.
bool dynamic_status_has_address(std::uint16_t status);

// 20 / 21: true when the link stayed good.
bool toggle_target_power(link::Link& link);
bool set_active_security_code(link::Link& link, std::span<const std::uint8_t, 8> code);

// 152 / 153.
void special_feature_set(link::Link& link, std::uint16_t value_a, std::uint16_t value_b);
bool special_feature_query(link::Link& link);

// 11: total KB of internal memory of a legacy device (7103, 3007 or 0; 0 as
// well when the link failed, so that nothing is taken to fit).
std::uint32_t internal_memory_total_kb(link::Link& link);

// Legacy devices account memory with command 11 and interface requests
// 0x2B/0x2C/0x2D; the fault of the figure that could not be read.
inline constexpr std::uint8_t k_media_internal = 1;
inline constexpr std::uint8_t k_media_external = 2;
inline constexpr std::uint32_t k_internal_kb_large = 7103;
inline constexpr std::uint32_t k_internal_kb_small = 3007;
struct MemoryFigures {
    std::uint32_t total_kb = 0;
    std::uint32_t used_kb = 0;
    std::uint32_t available_kb = 0;  // never below 0, even when the programmer reports more used than total
};
support::Outcome<MemoryFigures> legacy_memory_figures(link::Link& link, std::uint8_t media_type);

}  // namespace kestrel::device::commands

namespace kestrel::device::commands {

inline constexpr std::uint32_t k_minimum_reset_delay_ms = 5500;
inline constexpr int k_reset_ok = 0;
inline constexpr int k_reset_no_return = 13;

inline constexpr std::uint32_t k_reset_return_limit_ms = 30000;

// The waits of a reset: the pause after the request, and the wait for the
// programmer to answer again (tests pass their own so they need not sit
// through them).
struct ResetWaits {
    void (*sleep)(std::uint32_t milliseconds);
    bool (*wait_for_return)(link::Link& link, std::uint32_t limit_ms);
    static ResetWaits real();
};

// Resets the programmer, sleeps `delay_ms`, then waits up to 30 s for it to
// answer again; k_reset_ok, or k_reset_no_return.
int reset_programmer(link::Link& link, std::uint32_t delay_ms, const ResetWaits& waits = ResetWaits::real());

}  // namespace kestrel::device::commands
