// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace kestrel::platform {

struct SerialSettings {
    std::uint32_t baud = 9600;
    char parity = 'N';  // N, E, O, M or S
    int data_bits = 8;
    int stop_bits = 1;
};

// One raw termios line. Every call tolerates a closed port and answers as an
// idle line would, so the transport above needs no extra checks.
class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool open(const std::string& path, const SerialSettings& settings);
    void close();
    bool is_open() const { return static_cast<bool>(descriptor_); }

    // Standard rates only; false leaves the line as it was.
    bool set_baud(std::uint32_t baud);

    // Modem lines; false when the device has none (a pseudo-terminal, say).
    bool set_rts(bool high);
    bool set_dtr(bool high);
    std::optional<bool> rts();
    std::optional<bool> dtr();

    std::size_t bytes_waiting() const;
    std::size_t output_pending() const;

    // Waits up to `time_out_ms` for input to become readable.
    bool wait_readable(std::uint32_t time_out_ms) const;
    std::optional<std::uint8_t> read_byte();
    bool write_byte(std::uint8_t byte);

    void discard_input();
    void discard_output();

    // Errors the line counted since the last call, as a set of the flags
    // below (the flag values of the Windows communications API, which the serial
    // status has always reported); 0 when none.
    static constexpr int k_line_error_input_overflow = 1;
    static constexpr int k_line_error_overrun = 2;
    static constexpr int k_line_error_parity = 4;
    static constexpr int k_line_error_framing = 8;
    int take_line_error();

private:
    bool set_modem_bit(int bit, bool high);
    std::optional<bool> modem_bit(int bit);

    struct ErrorCounts {
        int buf_overrun = 0, overrun = 0, parity = 0, frame = 0;
    };
    UniqueFd descriptor_;
    ErrorCounts seen_{};
};

}  // namespace kestrel::platform
