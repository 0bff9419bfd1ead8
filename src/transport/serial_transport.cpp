// SPDX-License-Identifier: MIT
#include "transport/serial_transport.h"

#include <memory>

#include "platform/monotonic_clock.h"
#include "platform/registry_store.h"
#include "platform/serial_port.h"
#include "support/byte_order.h"
#include "support/checksums.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"

namespace kestrel::transport::serial {

namespace {

constexpr const char* k_serial_ports_key = "Software\\Kexxon Instruments\\Serial Ports";
// A line error with this value is reported as success by line_error; any other value becomes the
// status as it stands.
constexpr int k_ignored_line_error = 9;
constexpr std::uint32_t k_open_settle_ms = 20;
constexpr std::uint32_t k_open_retry_ms = 100;
// Upper bound, 50 ms in microseconds, on how long settle_modem_line polls for a modem line to
// reach the asked level.
constexpr std::uint64_t k_modem_settle_us = 50'000;

// Zero or negative values sleep not at all. serial_send_frame passes a pacing value minus one, so
// the default pacing of 1 gives no pause.
void pause_ms(std::int32_t milliseconds) {
    if (milliseconds > 0) platform::sleep_milliseconds(static_cast<std::uint32_t>(milliseconds));
}

}  // namespace

// take_line_error hands each error over once; serial_read_byte calls this before waiting and again
// after a byte arrives.
std::uint16_t SerialTransport::line_error() {
    const int error = port_.take_line_error();
    return error == k_ignored_line_error ? k_status_ok : static_cast<std::uint16_t>(error);
}

// The level change is synchronous on every line we know, but the contract is
// to return only once the port reports it; a port without modem lines
// (a pseudo-terminal) reports nothing and is not waited for.
void SerialTransport::settle_modem_line(std::optional<bool> (platform::SerialPort::*read)(), bool high) {
    auto& port = port_;
    const std::uint64_t give_up_at = support::microsecond_clock() + k_modem_settle_us;
    // Busy-polls without sleeping and stops at the first of three cases: the port cannot report
    // the line (nullopt), the level matches, or the deadline passes.
    for (;;) {
        auto level = (port.*read)();
        if (!level || *level == high || support::microsecond_clock() >= give_up_at) return;
    }
}

// Returns false only when the port itself fails to open, which lets open_serial_port retry. Once
// the port opens it returns true even if the baud rate is refused; the port is then closed again
// with status not opened.
bool SerialTransport::open_attempt(int port_number, std::int64_t baud, char parity, bool raise, int stop_bits,
                                   int data_bits) {
    platform::sleep_milliseconds(k_open_settle_ms);
    close();
    platform::SerialSettings settings;
    // The port opens at 9600 first; the requested rate follows through set_baud after rounding by
    // effective_baud.
    settings.baud = 9600;
    // Lower-case letters are folded to upper case; any letter other than E, O, M or S, such as
    // 'x', gives no parity.
    switch (parity >= 'a' && parity <= 'z' ? parity - 'a' + 'A' : parity) {
        case 'E': settings.parity = 'E'; break;
        case 'O': settings.parity = 'O'; break;
        case 'M': settings.parity = 'M'; break;
        case 'S': settings.parity = 'S'; break;
        default: settings.parity = 'N'; break;
    }
    settings.data_bits = data_bits;
    settings.stop_bits = stop_bits;
    if (!port_.open(com_port_path(port_number), settings)) return false;
    open_ = true;
    // Opening a Linux tty raises both modem lines by itself; put them where the caller asked.
    set_rts(raise);
    set_dtr(raise);
    const std::uint32_t rate = effective_baud(baud);
    // A request of 0 or less rounds to 0 and closes the freshly opened port, as does a rate the
    // port refuses.
    if (rate == 0 || !port_.set_baud(rate)) close();
    status_ = open_ ? k_status_ok : k_status_not_opened;
    return true;
}

std::string com_port_path(int port_number) {
    using platform::registry::Hive;
    if (!is_com_port_number(port_number)) return {};
    const std::string value_name = support::concat("COM", port_number);
    // The current user's entry wins over the local machine's, and an empty value counts as unset;
    // with neither set, COM3 gives /dev/ttyS2.
    for (Hive hive : {Hive::current_user, Hive::local_machine}) {
        auto path = platform::registry::read_string(hive, k_serial_ports_key, value_name);
        if (path && !path->empty()) return *path;
    }
    return support::concat("/dev/ttyS", port_number - 1);
}

std::uint32_t effective_baud(std::int64_t requested) {
    if (requested <= 0) return 0;
    // Requests above 115200 clamp to it. Example: 76800 gives divisor 1 with remainder 38400,
    // exactly half of 76800, and the odd divisor rounds up to 2, giving 57600; 40000 gives divisor
    // 2 with remainder 35200, more than half, so divisor 3 and 38400.
    const std::uint64_t rate = requested > k_max_baud ? k_max_baud : static_cast<std::uint64_t>(requested);
    std::uint64_t divisor = k_max_baud / rate;
    const std::uint64_t remainder = k_max_baud % rate;
    if (2 * remainder > rate || (2 * remainder == rate && divisor % 2 == 1)) ++divisor;
    return static_cast<std::uint32_t>(k_max_baud / divisor);
}

std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> stream, std::uint8_t channel) {
    std::vector<std::uint8_t> frame;
    // An empty frame is the refusal; serial_send_frame treats it as a failed send.
    if (stream.size() > k_max_request_bytes) return frame;
    frame.reserve(stream.size() + 5);
    // A short frame's single length byte counts the block plus channel and check bytes, so a
    // 10-byte block gets 12. A longer block gets a zero marker, then a big-endian 16-bit length of
    // block plus 4.
    if (stream.size() <= k_short_frame_limit) {
        frame.push_back(static_cast<std::uint8_t>(stream.size() + 2));
    } else {
        frame.push_back(0x00);
        support::append_be16(frame, static_cast<std::uint16_t>(stream.size() + 4));
    }
    // The check byte covers the channel byte and the block, not the length bytes in front of them.
    const std::size_t checked_from = frame.size();
    frame.push_back(channel);
    frame.insert(frame.end(), stream.begin(), stream.end());
    frame.push_back(support::crc8(std::span<const std::uint8_t>(frame).subspan(checked_from)));
    return frame;
}

void SerialTransport::open_serial_port(int port_number, std::int64_t baud, char parity, bool raise_dtr_and_rts,
                      int /*output_buffer_size*/, int /*input_buffer_size*/, int stop_bits, int data_bits) {
    // The kernel sizes a tty's queues itself; the requested sizes have nothing to set.
    if (!is_com_port_number(port_number)) {
        // Nothing to open, and nothing worth a second attempt.
        close();
        status_ = k_status_not_opened;
        return;
    }
    // Two attempts at most, 100 ms apart. A failed attempt leaves the port closed with status not
    // opened.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (open_attempt(port_number, baud, parity, raise_dtr_and_rts, stop_bits, data_bits)) return;
        close();
        status_ = k_status_not_opened;
        if (attempt == 0) platform::sleep_milliseconds(k_open_retry_ms);
    }
}

bool SerialTransport::is_open() { return open_ && port_.is_open(); }

void SerialTransport::close() {
    // Safe to call repeatedly; open_attempt closes before every open, and so does each failed
    // attempt.
    if (!open_) return;
    open_ = false;
    port_.close();
}

void SerialTransport::set_rts(bool high) {
    // A closed port has no line to set; the next open puts RTS where its caller asks.
    if (!port_.is_open()) return;
    // The wait happens only when setting the line succeeded.
    if (port_.set_rts(high)) settle_modem_line(&platform::SerialPort::rts, high);
}

void SerialTransport::set_dtr(bool high) {
    if (!port_.is_open()) return;
    if (port_.set_dtr(high)) settle_modem_line(&platform::SerialPort::dtr, high);
}

bool SerialTransport::byte_available() { return port_.bytes_waiting() > 0; }

bool SerialTransport::output_drained() { return port_.output_pending() == 0; }

bool SerialTransport::serial_send_frame(std::span<const std::uint8_t> stream, std::uint8_t channel) {
    // Output still queued from an earlier exchange is discarded so it cannot precede the new
    // frame.
    flush_output();
    const auto frame = build_frame(stream, channel);
    if (frame.empty()) return false;
    for (std::uint8_t byte : frame) {
        if (!port_.write_byte(byte)) return false;
        pause_ms(byte_pause_ - 1);
        if (byte == 13) pause_ms(line_end_pause_ - 1);
    }
    return true;
}

void SerialTransport::serial_read_byte(std::uint8_t& byte, std::uint32_t ticks) {
    status_ = line_error();
    // The wait is ticks × 55 ms × multiplier, with a multiplier of 0 or less taken as 1. For
    // example, ticks_for(5000) is 91 ticks, giving 5005 ms; zero ticks still wait 1 ms.
    std::uint64_t wait_ms = std::uint64_t{ticks} * k_tick_ms * static_cast<std::uint64_t>(
                                                                      tick_multiplier_ > 0 ? tick_multiplier_ : 1);
    if (wait_ms == 0) wait_ms = 1;
    const std::uint64_t deadline = support::microsecond_clock() + wait_ms * 1000;
    while (!byte_available()) {
        const std::uint64_t now = support::microsecond_clock();
        if (now > deadline) break;
        // The remaining time is rounded up by one millisecond, so the wait never asks for 0 ms.
        port_.wait_readable(static_cast<std::uint32_t>((deadline - now) / 1000 + 1));
    }
    auto received = byte_available() ? port_.read_byte() : std::nullopt;
    if (!received) {
        status_ = k_status_timed_out;
        return;
    }
    byte = *received;
    status_ = line_error();
}

void SerialTransport::flush_serial_input() {
    // Drains waiting bytes one by one, then has the port drop whatever its input queue still
    // holds.
    while (byte_available()) {
        if (!port_.read_byte()) break;
    }
    port_.discard_input();
}

void SerialTransport::flush_output() { port_.discard_output(); }

ReplyRead SerialTransport::serial_read_reply(std::uint32_t time_out_ms, ReplyBuffer& reply) {
    const std::uint32_t ticks = ticks_for(time_out_ms);
    auto result = read_reply_frame(
        [this, ticks](std::uint8_t& byte) {
            serial_read_byte(byte, ticks);
            return serial_status() == k_status_ok;
        },
        reply);
    // A reply that never started leaves the buffers alone; one that broke off or announced too
    // much is flushed both ways so its remainder cannot pass for the next reply.
    if (result == ReplyRead::broken_off || result == ReplyRead::too_long) {
        flush_serial_input();
        flush_output();
    }
    return result;
}

void SerialTransport::set_pacing(std::int32_t byte_pause, std::int32_t line_end_pause, std::int32_t tick_multiplier) {
    byte_pause_ = byte_pause;
    line_end_pause_ = line_end_pause;
    tick_multiplier_ = tick_multiplier;
}

}  // namespace kestrel::transport::serial
