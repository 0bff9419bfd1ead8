// SPDX-License-Identifier: MIT
#include "device/dispatcher.h"

#include <exception>
#include <string>

#include "device/interface_requests.h"
#include "platform/monotonic_clock.h"
#include "support/message_sink.h"
#include "support/text_format.h"
#include "transport/ethernet_transport.h"
#include "transport/response_buffer.h"
#include "transport/serial_transport.h"

namespace kestrel::device::dispatcher {

namespace ethernet = transport::ethernet;
namespace serial = transport::serial;

namespace {

// Used only for the first-contact exchange in open_serial, swapped in and then restored around
// that exchange.
constexpr std::uint32_t k_first_contact_time_out_ms = 250;
// A serial programmer that misses its first contact is still starting up.
constexpr std::uint32_t k_serial_start_up_wait_ms = 5500;
constexpr int k_usb_device_slots = 19;
// The input and output buffer sizes passed to the serial port open.
constexpr int k_serial_buffer_size = 4096;

// One instance serves the whole program. It holds the current mode, whether a device counts as
// open, the time-out every exchange uses, and one saved time-out.
struct DispatcherState {
    CommsMode mode = CommsMode::none;
    bool device_open = false;
    std::uint32_t time_out_ms = k_default_exchange_time_out_ms;
    // There is only one slot, so a second save overwrites the first and save/restore pairs do not
    // nest.
    std::uint32_t saved_time_out_ms = k_default_exchange_time_out_ms;
};

// A function-local static, so the state exists from its first use whichever call comes first.
DispatcherState& state() {
    static DispatcherState instance;
    return instance;
}

// What the link layer sees after a failed Ethernet exchange: a three-byte
// reply whose status bytes are 0, which it reads as a refusal.
void leave_failed_ethernet_response() {
    auto& response = transport::response_buffer();
    response.bytes[0] = 0;
    response.bytes[1] = 0;
    response.bytes[2] = 0;
    response.length = 3;
}

// Any outcome other than reply_received is turned into the three-byte refusal, so the link layer
// reads a refusal instead of an empty buffer.
bool ethernet_exchange(std::span<const std::uint8_t> request, std::uint8_t channel) {
    ethernet::TransactOutcome outcome;
    ethernet::transact_block(request, channel, state().time_out_ms, false, outcome);
    // Even when a reply was received, the result is whatever response_received reports.
    if (outcome == ethernet::TransactOutcome::reply_received) return ethernet::response_received();
    leave_failed_ethernet_response();
    return false;
}

bool ethernet_send_only(std::span<const std::uint8_t> request, std::uint8_t channel) {
    ethernet::SendOutcome outcome;
    ethernet::send_block_wait_ack(request, channel, state().time_out_ms, false, outcome);
    // A NAK gets exactly one resend, with the last argument true. A second NAK or any other
    // outcome fails.
    if (outcome == ethernet::SendOutcome::nak_received)
        ethernet::send_block_wait_ack(request, channel, state().time_out_ms, true, outcome);
    if (outcome == ethernet::SendOutcome::ack_received) return true;
    leave_failed_ethernet_response();
    return false;
}

void serial_send(std::span<const std::uint8_t> request, std::uint8_t channel) {
    // Pending input is flushed before sending, so the reply read afterwards is not mixed with
    // leftover bytes.
    if (serial::byte_available()) serial::flush_serial_input();
    serial::serial_send_frame(request, channel);
}

bool serial_exchange(std::span<const std::uint8_t> request, std::uint8_t channel) {
    serial_send(request, channel);
    // Only a complete reply succeeds. A missing first byte also posts "Serial timed out", and
    // other read outcomes fail without a message.
    switch (serial::serial_read_reply(state().time_out_ms)) {
        case serial::ReplyRead::complete: return true;
        case serial::ReplyRead::no_first_byte: support::message_sink("Serial timed out"); return false;
        default: return false;
    }
}

// Sends the request the way the current mode carries it; `want_reply` says
// whether the reply is read too.
bool carry(std::span<const std::uint8_t> request, std::uint8_t channel, bool want_reply) {
    // Ethernet carries requests without checking device_open, while serial refuses unless a port
    // is open. The usb and none modes fail with a message every time.
    auto& s = state();
    switch (s.mode) {
        case CommsMode::ethernet:
            return want_reply ? ethernet_exchange(request, channel) : ethernet_send_only(request, channel);
        case CommsMode::usb:
            // No USB device can be open in this build; the open reports 17.
            support::message_sink("Device is not open.");
            return false;
        case CommsMode::serial:
            if (!s.device_open) {
                support::message_sink("Device is not open.");
                return false;
            }
            // When no reply is wanted, a serial send counts as a success once the frame is handed
            // over.
            if (want_reply) return serial_exchange(request, channel);
            serial_send(request, channel);
            return true;
        case CommsMode::none:
        default:
            support::message_sink("Commsmode = Comms_nomode");
            return false;
    }
}

}  // namespace

CommsMode comms_mode() { return state().mode; }
bool device_open() { return state().device_open; }

bool exchange(std::span<const std::uint8_t> request, std::uint8_t channel) {
    auto& response = transport::response_buffer();
    // The shared response is cleared first, so a path that writes nothing leaves length 0 instead
    // of the previous reply.
    response.length = 0;
    response.bytes[0] = 0;
    // Any exception from a transport becomes false, so callers see only the boolean.
    try {
        return carry(request, channel, true);
    } catch (...) {
        return false;
    }
}

void send_only(std::span<const std::uint8_t> request, std::uint8_t channel) {
    auto& response = transport::response_buffer();
    response.length = 0;
    response.bytes[0] = 0;
    try {
        // The carry result is dropped. A failure shows only in the response buffer and in any
        // posted message.
        carry(request, channel, false);
    } catch (...) {
    }
}

int open_ethernet(std::string_view address, std::uint16_t port, bool close_first) {
    auto& s = state();
    // A blank or whitespace-only address returns k_open_no_answer before close runs, so the
    // current connection is left alone.
    const std::string_view target = support::trimmed(address);
    if (target.empty()) return k_open_no_answer;
    try {
        if (close_first) close();
        ethernet::set_target_address(target);
        ethernet::set_target_port(port);
        // The mode is set first so that identify's request goes over Ethernet. This works while
        // device_open is still false, because the Ethernet path does not check it.
        s.mode = CommsMode::ethernet;
        if (identify_with_time_out(k_identify_time_out_ms) == 0) {
            s.device_open = true;
            return k_open_ok;
        }
        // A failed identification resets the mode to none, so later exchanges fail with the
        // "Commsmode" message instead of going to that address.
        s.device_open = false;
        s.mode = CommsMode::none;
        return k_open_no_answer;
    } catch (...) {
        s.device_open = false;
        s.mode = CommsMode::none;
        return k_open_exception;
    }
}

int open_usb(int index, int family) {
    auto& s = state();
    try {
        // close runs unconditionally and sets the mode to none, and the result is always
        // k_open_usb_failed, so this open always leaves no connection.
        close();
        if (index < 1 || index > k_usb_device_slots) index = 1;
        static_cast<void>(family);
        // Without a USB carrier there is no device to open.
        s.device_open = false;
        return k_open_usb_failed;
    } catch (...) {
        s.device_open = false;
        s.mode = CommsMode::none;
        return k_open_exception;
    }
}

int open_serial(int com_port, std::int64_t baud, bool close_first) {
    auto& s = state();
    try {
        if (close_first) close();
        serial::set_rts(false);
        serial::open_serial_port(com_port, baud, 'N', false, k_serial_buffer_size, k_serial_buffer_size, 1, 8);
        // A port that fails to open returns before the state changes. The previous mode survives
        // unless close_first has already cleared it.
        if (serial::serial_status() != serial::k_status_ok || !serial::is_open()) return k_open_serial_failed;
        // The state is marked open before the first contact, because the serial path refuses to
        // carry anything unless device_open is set.
        s.device_open = true;
        s.mode = CommsMode::serial;
        save_exchange_time_out();
        // The caller's time-out is saved, swapped for the 250 ms probe and restored whether or not
        // the programmer answered.
        set_exchange_time_out(k_first_contact_time_out_ms);
        const std::uint8_t first_contact[] = {request_code::k_first_contact};
        const bool answered = exchange(first_contact, k_channel_interface);
        restore_exchange_time_out();
        // With no answer, the open still reports k_open_ok, but only after waiting 5.5 s for the
        // programmer to finish starting.
        if (!answered) platform::sleep_milliseconds(k_serial_start_up_wait_ms);
        return k_open_ok;
    } catch (...) {
        s.device_open = false;
        s.mode = CommsMode::none;
        return k_open_exception;
    }
}

void close() {
    auto& s = state();
    // Only a serial port has a transport close; every other mode just has its state dropped.
    if (s.device_open && s.mode == CommsMode::serial) {
        try {
            serial::close();
        } catch (...) {
        }
    }
    s.mode = CommsMode::none;
    s.device_open = false;
}

void mark_open(CommsMode mode) {
    auto& s = state();
    s.mode = mode;
    // CommsMode::none counts as closed, and every other mode counts as open without any traffic.
    s.device_open = mode != CommsMode::none;
}

int identify() {
    const std::string text = request_text(request_code::k_identification, {}, k_channel_interface);
    // Any reply text that does not begin with "K&X", empty text included, gives
    // k_open_not_identified.
    return text.starts_with("K&X") ? k_open_ok : k_open_not_identified;
}

// The time-out is swapped only around identify and put back afterwards, leaving the saved slot
// used by save and restore untouched.
int identify_with_time_out(std::uint32_t time_out_ms) {
    auto& s = state();
    const std::uint32_t previous = s.time_out_ms;
    s.time_out_ms = time_out_ms;
    const int result = identify();
    s.time_out_ms = previous;
    return result;
}

void set_exchange_time_out(std::uint32_t time_out_ms) { state().time_out_ms = time_out_ms; }
std::uint32_t exchange_time_out() { return state().time_out_ms; }
void save_exchange_time_out() { state().saved_time_out_ms = state().time_out_ms; }
void restore_exchange_time_out() { state().time_out_ms = state().saved_time_out_ms; }

}  // namespace kestrel::device::dispatcher
