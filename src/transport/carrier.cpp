// SPDX-License-Identifier: MIT
#include "transport/carrier.h"

#include <algorithm>
#include <string>

#include "platform/monotonic_clock.h"
#include "support/message_sink.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "transport/serial_transport.h"
#include "transport/transports.h"
#include "transport/usb_transport.h"

namespace kestrel::transport {

using support::Fault;
using support::Outcome;

namespace {

// Used only for the first-contact exchange in open_serial, where a miss leads to the start-up wait
// rather than a failure.
constexpr std::uint32_t k_first_contact_time_out_ms = 250;
// A serial programmer that misses its first contact is still starting up.
constexpr std::uint32_t k_serial_start_up_wait_ms = 5500;
// Upper end of the 1-based index accepted by open_usb; any index outside 1..19 is treated as 1.
constexpr int k_usb_device_slots = 19;
constexpr int k_serial_buffer_size = 4096;
// How long the modem-line pulse lasts that also resets a serially attached programmer.
constexpr std::int32_t k_line_pulse_us = 1000;
// The reset request is a few bytes; a line that has not sent them by then never will.
constexpr std::uint64_t k_output_drain_limit_us = 2'000'000;

// What the caller finds after a failed Ethernet exchange: a three-byte reply
// whose status bytes are 0, which reads as a refusal.
void leave_failed_ethernet_reply(ReplyBuffer& reply) {
    reply.bytes[0] = 0;
    reply.bytes[1] = 0;
    reply.bytes[2] = 0;
    reply.length = 3;
}

// The family numbers of an open by index: 1 programmers, 2 trace probes, others OpenSDA devices.
usb::DeviceKind usb_family_kind(int family) {
    if (family == 1) return usb::DeviceKind::kestrel;
    if (family == 2) return usb::DeviceKind::loopwatch;
    return usb::DeviceKind::opensda;
}

// Bytes already waiting on the port are discarded before sending, so the reply read next belongs
// to this request.
void serial_send(serial::SerialTransport& port, std::span<const std::uint8_t> request, std::uint8_t channel) {
    if (port.byte_available()) port.flush_serial_input();
    port.serial_send_frame(request, channel);
}

support::Outcome<> serial_exchange(const Carrier& carrier, serial::SerialTransport& port, std::span<const std::uint8_t> request,
                                   std::uint8_t channel, std::uint32_t time_out_ms, ReplyBuffer& reply) {
    serial_send(port, request, channel);
    // Only no_first_byte reports "Serial timed out". too_long returns silently, and broken_off
    // falls through to malformed.
    switch (port.serial_read_reply(time_out_ms, reply)) {
        case serial::ReplyRead::complete: return support::success();
        case serial::ReplyRead::no_first_byte:
            carrier.say("Serial timed out");
            return Fault::no_answer;
        case serial::ReplyRead::too_long: return Fault::too_long;
        case serial::ReplyRead::broken_off: break;
    }
    return Fault::malformed;
}

void pulse_serial_lines(serial::SerialTransport& port) {
    port.set_rts(true);
    port.set_dtr(true);
    support::delay_in_microseconds_no_async(k_line_pulse_us);
    port.set_rts(false);
    port.set_dtr(false);
    // After the pulse, this busy-waits until the port's output has drained or two seconds have
    // passed, whichever comes first.
    const std::uint64_t start = support::microsecond_clock();
    while (!port.output_drained() && support::microsecond_clock() - start < k_output_drain_limit_us) {
    }
}

}  // namespace

Outcome<> Carrier::ethernet_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                     std::uint32_t time_out_ms, ReplyBuffer& reply) {
    ethernet::TransactOutcome outcome;
    transports_->ethernet.transact_block(messages_, peer_, request, channel, time_out_ms, false, outcome, reply);
    // Every outcome other than reply_received becomes no_answer, and the reply is set to three
    // zero bytes rather than left as the transport left it.
    if (outcome == ethernet::TransactOutcome::reply_received) return support::success();
    leave_failed_ethernet_reply(reply);
    return Fault::no_answer;
}

Outcome<> Carrier::ethernet_send_only(std::span<const std::uint8_t> request, std::uint8_t channel,
                                      std::uint32_t time_out_ms) {
    ethernet::SendOutcome outcome;
    transports_->ethernet.send_block_wait_ack(messages_, peer_, request, channel, time_out_ms, false, outcome);
    // A NAK gets exactly one more attempt, with the flag argument true; a second NAK is reported
    // as refused.
    if (outcome == ethernet::SendOutcome::nak_received)
        transports_->ethernet.send_block_wait_ack(messages_, peer_, request, channel, time_out_ms, true, outcome);
    switch (outcome) {
        case ethernet::SendOutcome::ack_received: return support::success();
        case ethernet::SendOutcome::nak_received: return Fault::refused;
        case ethernet::SendOutcome::no_ack: break;
    }
    return Fault::no_answer;
}

// Sends the request the way this connection is carried; with a `reply` the
// reply is read into it too.
Outcome<> Carrier::carry(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                         ReplyBuffer* reply) {
    // The Ethernet branch does not check device_open_, because open_ethernet sends its
    // identification while device_open_ is still false.
    switch (mode_) {
        case CommsMode::ethernet:
            return reply ? ethernet_exchange(request, channel, time_out_ms, *reply)
                         : ethernet_send_only(request, channel, time_out_ms);
        case CommsMode::usb:
            if (!device_open_) {
                say("Device is not open.");
                return Fault::not_open;
            }
            return usb_exchange(request, channel, time_out_ms, reply);
        case CommsMode::serial:
            if (!device_open_) {
                say("Device is not open.");
                return Fault::not_open;
            }
            // Without a reply buffer, a serial request is only sent and always reports success,
            // since nothing is read back.
            if (reply) return serial_exchange(*this, transports_->serial, request, channel, time_out_ms, *reply);
            serial_send(transports_->serial, request, channel);
            return support::success();
        case CommsMode::none:
        default:
            say("Commsmode = Comms_nomode");
            return Fault::not_open;
    }
}

Outcome<> Carrier::exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                            ReplyBuffer& reply) {
    // Clearing the buffer first means a path that never writes to it, such as not_open, leaves an
    // empty reply rather than the previous one.
    reply.length = 0;
    reply.bytes[0] = 0;
    try {
        // Exceptions from any transport become the exception fault, so callers only ever see
        // outcomes.
        return carry(request, channel, time_out_ms, &reply);
    } catch (...) {
        return Fault::exception;
    }
}

void Carrier::send_only(std::span<const std::uint8_t> request, std::uint8_t channel) {
    try {
        // Nobody answers what is sent this way, so a failure has nobody to tell.
        static_cast<void>(carry(request, channel, time_out_ms_, nullptr));
    } catch (...) {
    }
}

void Carrier::send_reset_request() {
    const std::uint8_t request[] = {request_code::k_reset};
    send_only(request, channel::k_interface_status);
    // The modem-line pulse goes only to a serial programmer, after the reset request has been
    // queued on the port.
    if (mode_ == CommsMode::serial) pulse_serial_lines(transports_->serial);
}

Outcome<> Carrier::open_ethernet(std::string_view address, std::uint16_t port, bool close_first) {
    const std::string_view target = support::trimmed(address);
    // A blank or all-whitespace address fails at once, before the current connection is closed.
    if (target.empty()) return Fault::no_answer;
    try {
        if (close_first) close();
        peer_ = ethernet::Peer(target, port);
        mode_ = CommsMode::ethernet;
        // mode_ must already be ethernet here, because exchange dispatches on it. The
        // identification uses the 1250 ms open time-out, not the exchange time-out.
        Outcome<> identified = identify_with_time_out(k_identify_time_out_ms);
        device_open_ = identified.has_value();
        // A failed identification leaves the carrier closed and in mode none, and returns the
        // identification's own fault.
        if (!device_open_) mode_ = CommsMode::none;
        return identified;
    } catch (...) {
        device_open_ = false;
        mode_ = CommsMode::none;
        return Fault::exception;
    }
}

Outcome<> Carrier::open_usb(int index, int family) {
    try {
        close();
        if (index < 1 || index > k_usb_device_slots) index = 1;
        const std::vector<usb::KindEntry>& list = transports_->usb.transport().kind_table(usb_family_kind(family));
        // Entries are 0-based, so index 1 is entry 0. An index past the family's list gives an
        // empty name, which open_usb_named rejects as not_open.
        const std::size_t entry = static_cast<std::size_t>(index - 1);
        return open_usb_named(entry < list.size() ? list[entry].name : std::string());
    } catch (...) {
        device_open_ = false;
        mode_ = CommsMode::none;
        return Fault::exception;
    }
}

Outcome<> Carrier::open_usb_named(std::string_view name) {
    try {
        close();
        // The carrier is closed first, so a failed open leaves it closed rather than still on its
        // previous device.
        if (name.empty() || !transports_->usb.transport().open_usb_device(true, name)) return Fault::not_open;
        usb_name_ = std::string(name);
        device_open_ = true;
        mode_ = CommsMode::usb;
        return support::success();
    } catch (...) {
        device_open_ = false;
        mode_ = CommsMode::none;
        return Fault::exception;
    }
}

bool Carrier::select_usb_device() {
    return mode_ == CommsMode::usb && device_open_ && transports_->usb.transport().select_device(usb_name_);
}

// Several connections may each hold a USB programmer: the one this carrier
// opened becomes the transport's current device before anything is sent.
Outcome<> Carrier::usb_exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                                ReplyBuffer* reply) {
    usb::UsbTransport& usb = transports_->usb.transport();
    // The channel byte goes first, then the request: channel 2 with request {0x10, 0x20} writes
    // {2, 0x10, 0x20}.
    usb_payload_.assign(1, channel);
    usb_payload_.insert(usb_payload_.end(), request.begin(), request.end());
    // A failed selection is reported in the same way as a failed write.
    if (!usb.select_device(usb_name_) || !usb.usb_write(usb_payload_)) {
        say("USB Command transmission failure.");
        return Fault::no_answer;
    }
    if (!reply) return support::success();
    std::size_t length = 0;
    // usb_read fills reply->bytes and writes the byte count into length; on failure the reply's
    // length is reset to 0.
    if (!usb.usb_read(reply->bytes, length, time_out_ms)) {
        reply->length = 0;
        say("USB Command reception failure.");
        return Fault::no_answer;
    }
    reply->length = static_cast<std::uint32_t>(length);
    return support::success();
}

Outcome<> Carrier::open_serial(int com_port, std::int64_t baud, bool close_first) {
    try {
        if (close_first) close();
        serial::SerialTransport& port = transports_->serial;
        port.set_rts(false);
        // Opens with parity 'N' and 4096-byte buffers in both directions.
        port.open_serial_port(com_port, baud, 'N', false, k_serial_buffer_size, k_serial_buffer_size, 1, 8);
        // If the port did not open, device_open_ and mode_ stay as they were.
        if (port.serial_status() != serial::k_status_ok || !port.is_open()) return Fault::not_open;
        // These are set before first contact because carry refuses serial exchanges while
        // device_open_ is false.
        device_open_ = true;
        mode_ = CommsMode::serial;
        const std::uint8_t first_contact[] = {request_code::k_first_contact};
        ReplyBuffer reply;
        // A programmer that misses its first contact is still starting up, which is no failure.
        if (!exchange(first_contact, channel::k_interface, k_first_contact_time_out_ms, reply))
            platform::sleep_milliseconds(k_serial_start_up_wait_ms);
        // The open succeeds whether or not first contact was answered; a miss only costs the 5.5 s
        // wait.
        return support::success();
    } catch (...) {
        device_open_ = false;
        mode_ = CommsMode::none;
        return Fault::exception;
    }
}

void Carrier::close() {
    // Only a serial port is actually closed here; USB and Ethernet connections are just marked
    // closed.
    if (device_open_ && mode_ == CommsMode::serial) {
        try {
            transports_->serial.close();
        } catch (...) {
        }
    }
    mode_ = CommsMode::none;
    device_open_ = false;
}

Outcome<> Carrier::identify() { return identify_with_time_out(time_out_ms_); }

// Any exchange fault is passed through unchanged; only a reply whose payload does not start with
// "K&X" becomes refused.
Outcome<> Carrier::identify_with_time_out(std::uint32_t time_out_ms) {
    const std::uint8_t request[] = {request_code::k_identification};
    ReplyBuffer reply;
    if (Outcome<> exchanged = exchange(request, channel::k_interface, time_out_ms, reply); !exchanged)
        return exchanged;
    constexpr std::string_view k_identity = "K&X";
    const auto payload = reply.payload();
    // A payload shorter than three bytes never matches, so "K&" alone is refused.
    const bool identified = payload.size() >= k_identity.size() &&
                            std::equal(k_identity.begin(), k_identity.end(), payload.begin());
    return identified ? support::success() : Outcome<>(Fault::refused);
}

// Uses peer_ from the last open_ethernet, whatever mode the carrier is in now.
bool Carrier::query_presence(std::uint32_t time_out_ms) {
    return transports_->ethernet.query_server_presence(peer_, time_out_ms);
}

}  // namespace kestrel::transport
