// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/link_status.h"

namespace kestrel::link {

// One command at a time to the interface the port manager made current, and
// its reply back. All state here is process-wide and used under the API lock.
//
// Calling order: queue_byte() for every byte but the last, send_final_byte()
// with the last one (that transmits and waits for the acknowledgement 0xEE),
// then read_byte() / read_word() / reply_bytes(); look at HS_ERROR() or call
// check_link() after the sequence. Once HS_ERROR() is 0 every send and read is
// inert until whoever reopens or identifies the link sets it good again.

enum class LinkKind : std::uint8_t {
    none = 0,       // parallel port or nothing open: sends and reads are ignored
    wayfinder = 1,  // debug probe over USB; the library frames each command itself
    kestrel = 2,    // programmer-class device; each command goes whole through the dispatcher
};

enum class PortClass : std::uint8_t {
    ftdi = 0,       // Wayfinder probe behind the FTDI-based USB library: whole frames on the wire
    windriver = 1,  // Wayfinder probe behind the WinDriver transport: payload only, reply in one transfer
    none = 2,
};

// Which Kestrel-class device the link reaches (set with the link kind by the port manager).
inline constexpr std::uint8_t k_subkind_kestrel = 0;
inline constexpr std::uint8_t k_subkind_loopwatch = 1;
inline constexpr std::uint8_t k_subkind_opensda = 2;

inline constexpr std::uint8_t k_link_channel = 24;       // every Kestrel-link request unless overridden
inline constexpr std::uint8_t k_framework_channel = 26;  // Meridian framework commands
inline constexpr std::uint8_t k_acknowledge_byte = 0xEE;

inline constexpr std::uint32_t k_default_send_time_out_ms = 5000;
inline constexpr std::uint32_t k_short_send_time_out_ms = 1250;
// What the Kestrel link adds to a send's time-out for the transport exchange itself.
inline constexpr std::uint32_t k_exchange_allowance_ms = 225;
// What the Wayfinder link adds to a send's time-out for the USB transfer.
inline constexpr std::uint32_t k_transfer_allowance_ms = 100;

// Largest request either link accepts (the longest built by any caller is
// 1002 bytes); a longer one fails the link instead of overrunning.
inline constexpr std::size_t k_max_request_bytes = 8192;
inline constexpr std::size_t k_wayfinder_header_bytes = 4;

// Raised by check_link() (and so by the reads that poll through it) when the
// link has failed; callers above catch it with every other exception.
class CommandException : public std::runtime_error {
public:
    explicit CommandException(const std::string& message = {}) : std::runtime_error(message) {}
};

// ---- link selection (port manager and connect path) ----
void set_link_kind(LinkKind kind);
LinkKind link_kind();
void set_port_class(PortClass port_class);
PortClass port_class();  // initially PortClass::none
void set_link_subkind(std::uint8_t subkind);
std::uint8_t link_subkind();
void set_port_open(bool open);
bool port_open();

// Wayfinder sends wait for the acknowledgement only while this is set (initially
// true); cleared around a command after which the probe resets.
void set_response_expected(bool expected);
bool response_expected();

// Empties both request buffers and rewinds the Kestrel reply (identification
// does this whenever it makes the link good again).
void reset_request_buffers();

// ---- building and sending a command ----
void queue_byte(std::uint8_t value);

// Appends `value` and transmits the request; waits up to `time_out_ms` for the acknowledgement.
void send_final_byte(std::uint8_t value, std::uint32_t time_out_ms = k_default_send_time_out_ms);

// 1250 ms, except on the Kestrel link over Ethernet (5000 ms).
std::uint32_t short_send_time_out_ms();
void send_final_byte_short(std::uint8_t value);

// For this one send only: the Kestrel-link request goes on `channel` and its
// second byte is raised by `increment` (mod 256). Both revert afterwards.
void send_final_byte_on_channel(std::uint8_t value, std::uint8_t channel, std::uint8_t increment,
                                std::uint32_t time_out_ms = k_default_send_time_out_ms);
// The same with the short time-out rule (firmware update).
void send_final_byte_on_channel_short(std::uint8_t value, std::uint8_t channel, std::uint8_t increment);

// ---- reading the reply ----
std::uint8_t read_byte();
std::uint16_t read_word();  // big-endian; also left in the word register

// The last byte or word read (0 after a failed read).
std::uint32_t word_register();

// Kestrel link: the reply of the last successful send without its
// acknowledgement byte (N bytes), independent of the read position.
std::uint32_t reply_length();
std::span<const std::uint8_t> reply_bytes();

// Wayfinder link: bytes the port has received and not yet read; Kestrel link:
// reply bytes not yet read. 0 while the link has failed.
std::uint32_t reply_pending();

// True when the link is good; otherwise traces, and raises CommandException.
bool check_link();

// ---- probe operations ----
std::uint16_t READ_CABLE_WORD(std::uint16_t address);  // Wayfinder link only; 0 on the Kestrel link
void set_shift_speed(std::uint16_t speed);
std::uint16_t shift_speed();  // the speed set last
void switch_to_updated_firmware();

// ---- raw link access (the link test special features) ----
inline constexpr std::uint32_t k_raw_send_default_time_out_ms = 5000;
void set_raw_send_time_out_ms(std::uint32_t time_out_ms);
std::uint32_t raw_send_time_out_ms();

// Runs special features 0x58004000..0x58004003, 0x59000000..0x59000003,
// 0x59000010/11 (accepted, nothing done) and 0x58005555 (link throughput
// test) to 0x5800555B (raw queue, send, read, check, time-out). False for
// any other code, on a failed link test, a missing reference where one is
// needed, or an exception inside.
bool run_raw_link_feature(std::uint32_t code, std::uint32_t value1, std::int32_t value2, std::int32_t value3,
                          void* reference1, void* reference2);

// Process-wide state back to load-time values (tests only).
void reset_link_protocol_for_testing();

}  // namespace kestrel::link
