// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/message_sink.h"
#include "support/outcome.h"
#include "transport/ethernet_transport.h"
#include "transport/protocol.h"
#include "transport/reply_buffer.h"

namespace kestrel::transport {

struct Transports;

enum class CommsMode : std::uint8_t { ethernet = 0, usb = 1, serial = 2, none = 3 };

inline constexpr std::uint32_t k_default_exchange_time_out_ms = 5000;
inline constexpr std::uint32_t k_identify_time_out_ms = 1250;
inline constexpr std::int64_t k_programmer_baud = 115200;

// The command carrier of one connection: it knows which transport the
// connection runs over and where its programmer is, hands each request to
// that transport and returns the reply into a buffer the caller owns. What
// the transports share (the one UDP socket, the one serial port) stays theirs:
// the carrier is made with the library's transports and uses them.
class Carrier {
public:
    explicit Carrier(Transports& transports) : transports_(&transports) {}
    virtual ~Carrier() = default;
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    CommsMode mode() const { return mode_; }
    virtual bool device_open() const { return device_open_; }
    virtual bool over_ethernet() const { return mode_ == CommsMode::ethernet; }
    const ethernet::Peer& peer() const { return peer_; }

    // Hands the request over and waits for its reply, within the carrier's
    // exchange time-out or the one given for this call only; on success the
    // reply (possibly empty) is in `reply`. Faults: not_open (no transport to
    // carry it), no_answer, malformed (a serial reply that broke off),
    // too_long (a serial reply announcing more than a reply can hold), exception.
    support::Outcome<> exchange(std::span<const std::uint8_t> request, std::uint8_t channel, ReplyBuffer& reply) {
        return exchange(request, channel, time_out_ms_, reply);
    }
    virtual support::Outcome<> exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                        std::uint32_t time_out_ms, ReplyBuffer& reply);

    // Hands the request over without reading a reply.
    virtual void send_only(std::span<const std::uint8_t> request, std::uint8_t channel);

    // Sends the reset request, which nobody answers; a serial programmer
    // also gets the modem-line pulse that resets it.
    virtual void send_reset_request();

    // Opening identifies the programmer (Ethernet) or makes first contact
    // (serial). Faults: no_answer (nobody, or no address), refused (something
    // else answered), not_open (the serial port did not open), not_available
    // (USB: no transport in this build), exception.
    virtual support::Outcome<> open_ethernet(std::string_view address, std::uint16_t port = k_programmer_udp_port,
                                             bool close_first = true);
    // Entry `index` (1..19; others mean 1) of a family's list: 1 programmers,
    // 2 trace probes, any other OpenSDA devices.
    virtual support::Outcome<> open_usb(int index, int family);
    // The USB device with this name (its serial text).
    virtual support::Outcome<> open_usb_named(std::string_view name);
    // Makes this carrier's USB device the transport's current one; false when
    // it is not open or no longer usable.
    bool select_usb_device();
    const std::string& usb_name() const { return usb_name_; }
    virtual support::Outcome<> open_serial(int com_port, std::int64_t baud = k_programmer_baud,
                                           bool close_first = true);
    virtual void close();

    // Asks for the identity; refused when it is not a Kestrel-class one.
    support::Outcome<> identify();
    support::Outcome<> identify_with_time_out(std::uint32_t time_out_ms);

    // Presence query of this carrier's programmer while it restarts; true when it answered.
    virtual bool query_presence(std::uint32_t time_out_ms);

    void set_exchange_time_out(std::uint32_t time_out_ms) { time_out_ms_ = time_out_ms; }
    std::uint32_t exchange_time_out() const { return time_out_ms_; }

    // Where this connection's status texts go (null: nobody listens).
    void set_message_sink(const support::MessageSink* sink) { messages_ = sink; }
    const support::MessageSink* message_sink() const { return messages_; }
    void say(std::string_view text) const { support::say(messages_, text); }

protected:
    // For carriers that play a programmer themselves (tests, fuzzing): they
    // override every open, so no exchange of theirs ever reaches a transport.
    Carrier() = default;

private:
    support::Outcome<> carry(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                             ReplyBuffer* reply);
    support::Outcome<> ethernet_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                         std::uint32_t time_out_ms, ReplyBuffer& reply);
    support::Outcome<> usb_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                    std::uint32_t time_out_ms, ReplyBuffer* reply);
    support::Outcome<> ethernet_send_only(std::span<const std::uint8_t> request, std::uint8_t channel,
                                          std::uint32_t time_out_ms);

    Transports* transports_ = nullptr;  // the library's; never null for a carrier that can open anything
    CommsMode mode_ = CommsMode::none;
    bool device_open_ = false;
    const support::MessageSink* messages_ = nullptr;
    ethernet::Peer peer_;
    std::string usb_name_;
    // Channel byte and request, reused so that a USB exchange allocates nothing once warm.
    std::vector<std::uint8_t> usb_payload_;
    std::uint32_t time_out_ms_ = k_default_exchange_time_out_ms;
};

}  // namespace kestrel::transport
