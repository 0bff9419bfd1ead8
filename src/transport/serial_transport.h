// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "transport/protocol.h"
#include "transport/reply_buffer.h"
#include "transport/serial_reply.h"

namespace kestrel::transport::serial {

inline constexpr std::uint16_t k_status_ok = 0;
inline constexpr std::uint16_t k_status_not_opened = 100;
inline constexpr std::uint16_t k_status_timed_out = 1234;
inline constexpr std::uint32_t k_tick_ms = 55;
inline constexpr std::uint32_t k_max_baud = 115200;
inline constexpr std::size_t k_short_frame_limit = 240;

// COM ports are numbered COM1 to COM256; a host may pass any int, and no
// other number names a port.
inline constexpr int k_first_com_port = 1;
inline constexpr int k_last_com_port = 256;
inline bool is_com_port_number(int port_number) {
    return port_number >= k_first_com_port && port_number <= k_last_com_port;
}

// Device path of COM port n: the registry's "Serial Ports" entry "COM<n>" when
// set, else /dev/ttyS<n-1>; empty for a number no COM port has.
std::string com_port_path(int port_number);

// The rate a request ends up at: 115200 divided by a whole divisor, the
// divisor rounded to the nearest (halves to even). 0 for a request of 0 or less.
std::uint32_t effective_baud(std::int64_t requested);

// Whole frame for a command block and its channel byte, check byte included;
// empty when the block is larger than any programmer accepts.
std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> stream, std::uint8_t channel);

// Ticks of 55 ms that cover a time-out (always rounded up, 5000 ms: 91).
inline std::uint32_t ticks_for(std::uint32_t time_out_ms) { return time_out_ms / k_tick_ms + 1; }

// The one serial port of the library; part of the library object's
// transports, used under the API lock only.
class SerialTransport {
public:
    SerialTransport() = default;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    void open_serial_port(int port_number, std::int64_t baud, char parity, bool raise_dtr_and_rts,
                          int output_buffer_size, int input_buffer_size, int stop_bits, int data_bits);
    bool is_open();
    void close();
    void set_rts(bool high);
    void set_dtr(bool high);
    bool byte_available();
    bool output_drained();
    bool serial_send_frame(std::span<const std::uint8_t> stream, std::uint8_t channel);
    void serial_read_byte(std::uint8_t& byte, std::uint32_t ticks);
    void flush_serial_input();
    void flush_output();
    std::uint16_t serial_status() const { return status_; }

    // The same from the port into `reply`, each byte awaited for
    // ticks_for(time_out_ms); a reply that fails after its first byte leaves both
    // port buffers flushed.
    ReplyRead serial_read_reply(std::uint32_t time_out_ms, ReplyBuffer& reply);

    // Pauses after each byte sent and after a byte 13 (value − 1 ms), and the
    // multiplier of the read ticks.
    void set_pacing(std::int32_t byte_pause, std::int32_t line_end_pause, std::int32_t tick_multiplier);

private:
    std::uint16_t line_error();
    void settle_modem_line(std::optional<bool> (platform::SerialPort::*read)(), bool high);
    bool open_attempt(int port_number, std::int64_t baud, char parity, bool raise, int stop_bits, int data_bits);

    platform::SerialPort port_;
    bool open_ = false;
    std::uint16_t status_ = k_status_ok;
    std::int32_t byte_pause_ = 1;
    std::int32_t line_end_pause_ = 1;
    std::int32_t tick_multiplier_ = 1;
};

}  // namespace kestrel::transport::serial
