// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel::device::dispatcher {

enum class CommsMode : std::uint8_t { ethernet = 0, usb = 1, serial = 2, none = 3 };

inline constexpr std::uint8_t k_channel_interface = 1;
inline constexpr std::uint8_t k_channel_interface_status = 2;
inline constexpr std::uint8_t k_channel_link = 24;
inline constexpr std::uint8_t k_channel_framework = 26;

inline constexpr std::uint32_t k_default_exchange_time_out_ms = 5000;
inline constexpr std::uint32_t k_identify_time_out_ms = 1250;
inline constexpr std::uint16_t k_programmer_port = 8738;

// Results of the opens and of identify.
inline constexpr int k_open_ok = 0;
inline constexpr int k_open_no_answer = 11;
inline constexpr int k_open_not_identified = 16;
inline constexpr int k_open_serial_failed = 16;
inline constexpr int k_open_usb_failed = 17;
inline constexpr int k_open_exception = 18;

CommsMode comms_mode();
bool device_open();

// Hands the request to the current transport and waits for its reply, which
// then is in the shared response buffer.
bool exchange(std::span<const std::uint8_t> request, std::uint8_t channel);

// Hands the request over without reading a reply.
void send_only(std::span<const std::uint8_t> request, std::uint8_t channel);

int open_ethernet(std::string_view address, std::uint16_t port = k_programmer_port, bool close_first = true);
int open_usb(int index, int family);
int open_serial(int com_port, std::int64_t baud = 115200, bool close_first = true);
void close();

// Switches to a connection that is already open (the transport keeps its
// peer): no traffic, no identification. Used when another handle becomes current.
void mark_open(CommsMode mode);

int identify();
int identify_with_time_out(std::uint32_t time_out_ms);

void set_exchange_time_out(std::uint32_t time_out_ms);
std::uint32_t exchange_time_out();
void save_exchange_time_out();
void restore_exchange_time_out();

}  // namespace kestrel::device::dispatcher
