// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/link_protocol.h"
#include "support/outcome.h"

#include "transport/device_information.h"
#include "transport/protocol.h"
#include "transport/reply_buffer.h"

namespace kestrel::device {

// The request codes have one home, beside the other wire facts.
namespace request_code = transport::request_code;

// What callers that return a code report for a failed exchange.
inline constexpr int k_transport_failure = 10;

// Builds [code, arguments...] and exchanges it; on success the reply is in `reply`.
inline constexpr std::size_t k_max_request_arguments = 16;
support::Outcome<> interface_request(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments,
                       std::uint8_t channel, transport::ReplyBuffer& reply);

// The reply's one byte, or k_transport_failure when the exchange failed or
// the reply was not exactly one byte.
int request_status(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel);

// Reply as text (at most 255 bytes, up to the first zero byte); a failed
// request gives the request's fallback text.
std::string request_text(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel);
std::string fallback_text(std::uint8_t code);

// Big-endian 32-bit values: the reply holds exactly the one (or the two);
// the exchange's fault, or malformed for a reply of any other length.
support::Outcome<std::uint32_t> request_u32(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments,
                                         std::uint8_t channel);
support::Outcome<std::pair<std::uint32_t, std::uint32_t>> request_u32_pair(link::Link& link, std::uint8_t code,
                                                                       std::span<const std::uint8_t> arguments,
                                                                       std::uint8_t channel);

// Requests 0x10 and 0x11: a count of seconds shown as a duration.
std::string request_duration(link::Link& link, std::uint8_t code);

// Request 0x0A: "01:23:45:67:89:AB"; empty when it fails.
std::string request_mac_address(link::Link& link);

// ---- typed requests of the exports ----

// Request 0x2B: what the programmer knows about its external memory card.
inline constexpr std::size_t k_card_label_bytes = 255;
// The flag, the label and the size; the further value adds four bytes.
inline constexpr std::size_t k_card_reply_bytes = 1 + k_card_label_bytes + 4;
inline constexpr const char* k_unknown_card_label = "unknown";
struct CardInformation {
    bool present = false;
    std::string label;            // up to 255 characters; "unknown" when the reply is too short to hold it
    std::uint32_t size_bytes = 0;
    std::uint32_t further = 0;    // the value after the size; 0 when the reply stops before it
};
support::Outcome<CardInformation> card_information(link::Link& link);
// The same from reply bytes (also what the fuzz target feeds).
CardInformation parse_card_information(std::span<const std::uint8_t> reply);

// Requests 0x2C / 0x2D: memory in use, in KB.
support::Outcome<std::uint32_t> used_internal_kb(link::Link& link);
support::Outcome<std::uint32_t> used_external_kb(link::Link& link);

// Request 0x2A: formats the external card; true when the programmer says done.
inline constexpr std::uint32_t k_format_card_time_out_ms = 60000;
bool format_card(link::Link& link);

// Requests 0x23 / 0x24 on channel 2 with flag 1. Store, erase and format
// operations sit between begin (value 0) and end (value 3); a transfer
// announces itself with value 1. Each returns the first reply byte, or
// k_transport_failure.
inline constexpr std::uint8_t k_busy_flag = 1;
inline constexpr std::uint8_t k_busy_begin_value = 0;
inline constexpr std::uint8_t k_busy_end_value = 3;
inline constexpr std::uint8_t k_transfer_value = 1;
int busy_bracket_begin(link::Link& link);
int busy_bracket_end(link::Link& link);
int transfer_indicator(link::Link& link, std::uint8_t value = k_transfer_value);

// Request 0x20 on channel 1: the whole device information reply as text (it
// may be longer than other reply texts).
support::Outcome<std::string> device_information_text(link::Link& link);
// Request 0x16: the programmer's name.
support::Outcome<std::string> device_name(link::Link& link);
// Request 0x1D on channel 1: the firmware version.
support::Outcome<std::string> firmware_version(link::Link& link);

// The questions that complete a short device information reply, asked of
// the programmer that is connected now.
transport::MissingFieldQuery connected_programmer_query(link::Link& link);

}  // namespace kestrel::device
