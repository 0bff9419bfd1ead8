// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::transport::ethernet {

inline constexpr std::uint16_t k_programmer_port = 8738;
inline constexpr std::size_t k_max_command_bytes = 8192;
inline constexpr std::size_t k_max_received_bytes = 2000;
inline constexpr std::uint32_t k_ack_time_out_ms = 250;
inline constexpr std::uint32_t k_reply_grace_ms = 200;

enum DatagramType : std::uint16_t { k_type_data = 3, k_type_ack = 4, k_type_nak = 6, k_type_data_resent = 7 };

enum class SendOutcome { ack_received = 0, no_ack = 1, nak_received = 2 };
enum class TransactOutcome { reply_received = 0, no_reply = 3 };

// Load-time set-up: random block number, socket bound to the registry's
// local address (else any interface). Unload closes the socket.
void start_up();
void shut_down();

void set_target_address(std::string_view address);
const std::string& target_address();
void set_target_port(std::uint16_t port);
std::uint16_t target_port();

// 1..65534; 0 and 65535 never occur on the wire.
std::uint16_t block_number();
std::uint16_t next_block_number(std::uint16_t block);
void advance_block_number();

bool has_socket();
bool socket_active();
bool response_received();

// Closes and re-opens the socket bound to `local_address` (empty: any).
bool bind_local_interface(std::string_view local_address);

bool send_block_wait_ack(std::span<const std::uint8_t> stream, std::uint8_t channel, std::uint32_t time_out_ms,
                         bool resend, SendOutcome& outcome);

// One command block against one reply block; the reply payload lands in the
// shared response buffer. Advances the block number whatever the result.
bool transact_block(std::span<const std::uint8_t> stream, std::uint8_t channel, std::uint32_t time_out_ms,
                    bool resend, TransactOutcome& outcome);

bool query_server_presence(std::uint32_t time_out_ms);

// For tests: start from a chosen block number, or run without any socket.
void set_block_number_for_testing(std::uint16_t block);
void drop_socket_for_testing();

}  // namespace kestrel::transport::ethernet
