// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "transport/device_information.h"

namespace kestrel::device {

// Request codes of the interface requests, the first byte of each request.
namespace request_code {
inline constexpr std::uint8_t k_reset = 0x03;
inline constexpr std::uint8_t k_status_0x05 = 0x05;
inline constexpr std::uint8_t k_write_memory = 0x07;
inline constexpr std::uint8_t k_mac_address = 0x0A;
inline constexpr std::uint8_t k_identification = 0x0B;
inline constexpr std::uint8_t k_first_duration = 0x10;
inline constexpr std::uint8_t k_second_duration = 0x11;
inline constexpr std::uint8_t k_name = 0x16;
inline constexpr std::uint8_t k_first_contact = 0x18;
inline constexpr std::uint8_t k_firmware_version = 0x1D;
inline constexpr std::uint8_t k_text_0x1e = 0x1E;
inline constexpr std::uint8_t k_text_0x1f = 0x1F;
inline constexpr std::uint8_t k_device_information = 0x20;
inline constexpr std::uint8_t k_operation_indicator = 0x23;
inline constexpr std::uint8_t k_transfer_indicator = 0x24;
inline constexpr std::uint8_t k_read_memory = 0x28;
inline constexpr std::uint8_t k_memory_pair = 0x29;
inline constexpr std::uint8_t k_format_card = 0x2A;
inline constexpr std::uint8_t k_card_information = 0x2B;
inline constexpr std::uint8_t k_used_internal = 0x2C;
inline constexpr std::uint8_t k_used_external = 0x2D;
inline constexpr std::uint8_t k_text_0x2f = 0x2F;
inline constexpr std::uint8_t k_status_0x30 = 0x30;
inline constexpr std::uint8_t k_update_begin = 0x3C;
inline constexpr std::uint8_t k_update_end = 0x3D;
}  // namespace request_code

// What callers that return a code report for a failed exchange.
inline constexpr int k_transport_failure = 10;
inline constexpr std::size_t k_max_reply_text = 255;

// Builds [code, arguments...] and exchanges it; true when a reply came.
bool interface_request(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel);

// First reply byte, or k_transport_failure when the exchange failed or the reply was empty.
int request_status(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel);

// Reply as text (at most 255 bytes, up to the first zero byte); a failed
// request gives the request's fallback text.
std::string request_text(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel);
std::string fallback_text(std::uint8_t code);

// Big-endian 32-bit values at reply offset 0 (and 4); nothing when the
// exchange failed or the reply is too short to hold them.
std::optional<std::uint32_t> request_u32(std::uint8_t code, std::span<const std::uint8_t> arguments,
                                         std::uint8_t channel);
std::optional<std::pair<std::uint32_t, std::uint32_t>> request_u32_pair(std::uint8_t code,
                                                                       std::span<const std::uint8_t> arguments,
                                                                       std::uint8_t channel);

// Requests 0x10 and 0x11: a count of seconds shown as a duration.
std::string request_duration(std::uint8_t code);

// Request 0x0A: "01:23:45:67:89:AB"; empty when it fails.
std::string request_mac_address();

// ---- typed requests of the exports ----

// Request 0x2B: what the programmer knows about its external memory card.
inline constexpr std::size_t k_card_label_bytes = 255;
inline constexpr const char* k_unknown_card_label = "unknown";
struct CardInformation {
    bool present = false;
    std::string label;            // up to 255 characters; "unknown" when the reply is too short to hold it
    std::uint32_t size_bytes = 0;
    std::uint32_t further = 0;    // the value after the size; 0 when the reply stops before it
};
std::optional<CardInformation> card_information();
// The same from reply bytes (also what the fuzz target feeds).
CardInformation parse_card_information(std::span<const std::uint8_t> reply);

// Requests 0x2C / 0x2D: memory in use, in KB; nothing when the request failed.
std::optional<std::uint32_t> used_internal_kb();
std::optional<std::uint32_t> used_external_kb();

// Request 0x2A: formats the external card; true when the programmer says done.
inline constexpr std::uint32_t k_format_card_time_out_ms = 60000;
bool format_card();

// Requests 0x23 / 0x24 on channel 2 with flag 1. Store, erase and format
// operations sit between begin (value 0) and end (value 3); a transfer
// announces itself with value 1. Each returns the first reply byte, or
// k_transport_failure.
inline constexpr std::uint8_t k_busy_flag = 1;
inline constexpr std::uint8_t k_busy_begin_value = 0;
inline constexpr std::uint8_t k_busy_end_value = 3;
inline constexpr std::uint8_t k_transfer_value = 1;
int busy_bracket_begin();
int busy_bracket_end();
int transfer_indicator(std::uint8_t value = k_transfer_value);

// Request 0x20 on channel 1: the whole device information reply as text (it
// may be longer than other reply texts); nothing when the request failed.
std::optional<std::string> device_information_text();
// Request 0x16: the programmer's name; nothing when the request failed.
std::optional<std::string> device_name();
// Request 0x1D on channel 1: the firmware version; nothing when the request failed.
std::optional<std::string> firmware_version();

// The questions that complete a short device information reply, asked of
// the programmer that is connected now.
transport::MissingFieldQuery connected_programmer_query();

}  // namespace kestrel::device
