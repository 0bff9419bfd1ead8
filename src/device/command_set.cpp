// SPDX-License-Identifier: MIT
// The word commands for images, execution and the small device switches. A
// command is queued byte by byte and its last byte sent with the command's
// time-out; words on the wire are big-endian, high byte first.
#include "device/command_set.h"

#include <algorithm>

#include "device/command_wire.h"
#include "device/interface_requests.h"
#include "link/link_protocol.h"

namespace kestrel::device::commands {

namespace {

namespace code {
// Command codes for this file's requests; each is the first or only byte queued on the link, and
// the numbers in the header's comments refer to these values.
inline constexpr std::uint8_t k_internal_memory_variant = 11;
inline constexpr std::uint8_t k_toggle_power = 20;
inline constexpr std::uint8_t k_security_code = 21;
inline constexpr std::uint8_t k_count_internal = 27;
inline constexpr std::uint8_t k_select_image = 28;
inline constexpr std::uint8_t k_image_description = 50;
inline constexpr std::uint8_t k_last_error_code = 51;
inline constexpr std::uint8_t k_last_error_address = 56;
inline constexpr std::uint8_t k_start = 65;
inline constexpr std::uint8_t k_execution_status = 95;
inline constexpr std::uint8_t k_count_external = 102;
inline constexpr std::uint8_t k_feature_set = 152;
inline constexpr std::uint8_t k_feature_query = 153;
}  // namespace code

// Used by command 11 only; the other commands here use k_default_time_out_ms.
constexpr std::uint32_t k_memory_variant_time_out_ms = 3000;

// Low byte values of the execution status word that mean "still running".
constexpr std::uint8_t k_running = 0xFF;
// execution_busy treats either low byte as running. A reply word of 0x00FF or 0x1201 has low byte
// 0xFF or 1, so it reads as busy; 0x0000 does not.
constexpr std::uint8_t k_running_too = 1;

// Both count commands share this. The count is the reply word's low byte, so 0x0203 gives 3. A
// failed link, or a reply that is not exactly one word, gives 0.
std::uint8_t count_images(link::Link& link, std::uint8_t command) {
    const auto word = wire::word_command(link, command, k_default_time_out_ms);
    return word ? static_cast<std::uint8_t>(*word & 0xFF) : 0;
}

}  // namespace

std::uint8_t count_internal_images(link::Link& link) { return count_images(link, code::k_count_internal); }
std::uint8_t count_external_images(link::Link& link) { return count_images(link, code::k_count_external); }
// Any media value other than k_media_internal, including 0 or an unknown number, gets the external
// count.
std::uint8_t count_images_on_media(link::Link& link, std::uint8_t media) {
    return media == k_media_internal ? count_internal_images(link) : count_external_images(link);
}

// The image number is the final byte, so the two-byte request goes out with the caller's time-out.
// The reply must be a bare acknowledgement.
bool select_image(link::Link& link, std::uint8_t image_number, std::uint32_t time_out_ms) {
    link.queue_byte(code::k_select_image);
    link.send_final_byte(image_number, time_out_ms);
    return wire::empty_reply(link);
}

// A one-byte request: the command itself is the final byte.
bool start_selected_image(link::Link& link) {
    link.send_final_byte(code::k_start, k_default_time_out_ms);
    return wire::empty_reply(link);
}

// Command 65 is sent only when the select left the link good. A failed select returns false before
// anything more is queued.
bool start_image(link::Link& link, std::uint8_t image_number) {
    if (!select_image(link, image_number)) return false;
    return start_selected_image(link);
}

std::string image_description(link::Link& link, std::uint8_t image_number, std::uint32_t time_out_ms) {
    link.queue_byte(code::k_image_description);
    link.send_final_byte(image_number, time_out_ms);
    // Returns empty text before the reply bytes are read when the link has failed.
    if (link.failed()) return {};
    // The description is the whole reply, not a sequence of words.
    const auto reply = link.reply_bytes();
    // If transport::ends_with_its_text rejects the reply, it is refused on the link and the text
    // is empty.
    if (!transport::ends_with_its_text(reply)) {
        link.reject_reply();
        return {};
    }
    // The text stops at the first zero byte, so the bytes 'A','B',0,'C' give "AB". With no zero
    // byte, the text runs to the end of the reply.
    return std::string(reply.begin(), std::find(reply.begin(), reply.end(), std::uint8_t{0}));
}

bool execution_busy(link::Link& link) {
    const auto word = wire::word_command(link, code::k_execution_status, k_default_time_out_ms);
    // A failed link or a malformed reply counts as running, so a lost link is never reported as a
    // finished run.
    if (!word) return true;
    const auto low = static_cast<std::uint8_t>(*word & 0xFF);
    return low == k_running || low == k_running_too;
}

std::uint16_t last_error_code(link::Link& link) {
    // Any failure gives the sentinel 0xEEEE instead of a read value.
    return wire::word_command(link, code::k_last_error_code, k_default_time_out_ms).value_or(k_unreadable_word);
}

std::uint32_t last_error_address(link::Link& link) {
    // long_reply does not check the link before reading. This test does it here, because a failed
    // link reads zeros that would pass for an address.
    if (link.failed()) return k_unreadable_long;
    link.send_final_byte(code::k_last_error_address, k_default_time_out_ms);
    // The address arrives as two words, high first: 0x0001 then 0x2000 gives 0x00012000.
    return wire::long_reply(link).value_or(k_unreadable_long);
}

bool toggle_target_power(link::Link& link) {
    link.send_final_byte(code::k_toggle_power, k_default_time_out_ms);
    return wire::empty_reply(link);
}

bool set_active_security_code(link::Link& link, std::span<const std::uint8_t, 8> security_code) {
    link.queue_byte(code::k_security_code);
    // The request is 21 followed by the code's 8 bytes in order, 9 bytes in all. The first seven
    // are queued and the eighth is the final byte.
    for (std::size_t i = 0; i + 1 < security_code.size(); ++i) link.queue_byte(security_code[i]);
    link.send_final_byte(security_code.back(), k_default_time_out_ms);
    return wire::empty_reply(link);
}

void special_feature_set(link::Link& link, std::uint16_t value_a, std::uint16_t value_b) {
    link.queue_byte(code::k_feature_set);
    wire::queue_word(link, value_a);
    // Five bytes go out: 152, value_a high and low, then value_b high and low, with value_b's low
    // byte as the final byte. The acknowledgement is then checked as a bare reply, and the check's
    // result is not passed on.
    wire::send_word_final(link, value_b, k_default_time_out_ms);
    wire::empty_reply(link);
}

bool special_feature_query(link::Link& link) {
    // True only for a reply word of exactly 1. Comparing the optional with 1 makes a failed link
    // or a malformed reply false.
    return wire::word_command(link, code::k_feature_query, k_default_time_out_ms) == std::uint16_t{1};
}

std::uint32_t internal_memory_total_kb(link::Link& link) {
    const auto word = wire::word_command(link, code::k_internal_memory_variant, k_memory_variant_time_out_ms);
    if (!word) return 0;
    // Only the low byte counts: 0x0101 gives k_internal_kb_large, 0x0100 gives
    // k_internal_kb_small, and any other low byte gives 0.
    switch (*word & 0xFF) {
        case 1: return k_internal_kb_large;
        case 0: return k_internal_kb_small;
        default: return 0;
    }
}

support::Outcome<MemoryFigures> legacy_memory_figures(link::Link& link, std::uint8_t media_type) {
    using support::Fault;
    MemoryFigures figures;
    if (media_type == k_media_internal) {
        figures.total_kb = internal_memory_total_kb(link);
        // 0 is both a real switch result and the failure value, so the link state, not the figure,
        // decides whether the read failed.
        if (link.failed()) return Fault::link_failed;
    } else if (media_type == k_media_external) {
        const auto card = card_information(link);
        if (!card) return card.fault();
        // The card size is in bytes and is cut down to whole KB: 3,000,000 bytes give 2929 KB.
        figures.total_kb = card->size_bytes / 1024;
    } else {
        // A media type other than 1 or 2 is refused before any traffic.
        return Fault::not_available;
    }
    // The used figure is read for the same media, and its fault is returned unchanged.
    const auto used = media_type == k_media_internal ? used_internal_kb(link) : used_external_kb(link);
    if (!used) return used.fault();
    figures.used_kb = *used;
    // A programmer that reports more in use than it has must not make a
    // huge free figure out of an unsigned subtraction.
    figures.available_kb = figures.total_kb > figures.used_kb ? figures.total_kb - figures.used_kb : 0;
    return figures;
}

}  // namespace kestrel::device::commands
