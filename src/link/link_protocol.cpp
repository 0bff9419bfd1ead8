// SPDX-License-Identifier: MIT
#include "link/link_protocol.h"

#include <limits>
#include <utility>

#include "link/device_connection.h"
#include "link/link_protocol_state.h"
#include "link/wayfinder_port.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::link {

namespace trace = support::trace;

namespace detail {

LinkState& state() {
    static LinkState instance;
    return instance;
}

void trace_with_prefix(std::string_view text) {
    if (!trace::on()) return;
    trace::write_line(support::concat(link_status_prefix(), text));
}

void fail_link(std::string_view text) {
    set_HS_ERROR(k_link_failed);
    trace_with_prefix(text);
}

std::uint32_t add_time_out(std::uint32_t time_out_ms, std::uint32_t extra_ms) {
    constexpr auto k_most = std::numeric_limits<std::uint32_t>::max();
    return time_out_ms > k_most - extra_ms ? k_most : time_out_ms + extra_ms;
}

bool append_request_byte(std::uint8_t value) {
    auto& s = state();
    std::size_t& count = s.kind == LinkKind::wayfinder ? s.payload_count : s.request_count;
    if (count >= k_max_request_bytes) {
        // Nothing the device could make sense of: drop the whole request.
        count = 0;
        fail_link(" ERROR REQUEST TOO LONG : HS_ERROR := 0");
        return false;
    }
    if (s.kind == LinkKind::wayfinder)
        s.frame[k_wayfinder_header_bytes + count] = value;
    else
        s.request[count] = value;
    ++count;
    return true;
}

}  // namespace detail

using detail::state;

void set_link_kind(LinkKind kind) { state().kind = kind; }
LinkKind link_kind() { return state().kind; }
void set_port_class(PortClass port_class) { state().port_class = port_class; }
PortClass port_class() { return state().port_class; }
void set_link_subkind(std::uint8_t subkind) { state().subkind = subkind; }
std::uint8_t link_subkind() { return state().subkind; }
void set_port_open(bool open) { state().port_open = open; }
bool port_open() { return state().port_open; }
void set_response_expected(bool expected) { state().response_expected = expected; }
bool response_expected() { return state().response_expected; }

void reset_request_buffers() {
    auto& s = state();
    s.request_count = 0;
    s.read_offset = 0;
    s.payload_count = 0;
}

void queue_byte(std::uint8_t value) {
    if (link_failed() || state().kind == LinkKind::none) return;
    detail::append_request_byte(value);
}

void send_final_byte(std::uint8_t value, std::uint32_t time_out_ms) {
    if (link_failed()) return;
    switch (state().kind) {
        case LinkKind::wayfinder: detail::wayfinder_send(value, time_out_ms); break;
        case LinkKind::kestrel: detail::kestrel_send(value, time_out_ms); break;
        case LinkKind::none: break;
    }
}

std::uint32_t short_send_time_out_ms() {
    // A programmer on the network answers some commands only after work that
    // outlasts the short wait; the direct links do not.
    if (state().kind == LinkKind::kestrel && device_connection().over_ethernet()) return k_default_send_time_out_ms;
    return k_short_send_time_out_ms;
}

void send_final_byte_short(std::uint8_t value) { send_final_byte(value, short_send_time_out_ms()); }

void send_final_byte_on_channel(std::uint8_t value, std::uint8_t channel, std::uint8_t increment,
                                std::uint32_t time_out_ms) {
    auto& s = state();
    struct Restore {
        detail::LinkState& s;
        std::uint8_t channel;
        std::uint8_t increment;
        ~Restore() {
            s.channel = channel;
            s.second_byte_increment = increment;
        }
    } restore{s, s.channel, s.second_byte_increment};
    s.channel = channel;
    s.second_byte_increment = increment;
    send_final_byte(value, time_out_ms);
}

void send_final_byte_on_channel_short(std::uint8_t value, std::uint8_t channel, std::uint8_t increment) {
    send_final_byte_on_channel(value, channel, increment, short_send_time_out_ms());
}

namespace {

std::uint32_t read_reply(std::size_t count, std::string_view already_failed_text) {
    auto& s = state();
    s.word_register = 0;
    if (link_failed()) {
        detail::trace_with_prefix(already_failed_text);
        return 0;
    }
    switch (s.kind) {
        case LinkKind::wayfinder: {
            bool ok = false;
            const std::uint32_t value = detail::wayfinder_read(count, ok);
            if (!ok) {
                if (count == 1) detail::trace_with_prefix(" : ERROR HS_ERROR=0 (100)");
                return 0;
            }
            s.word_register = value;
            return value;
        }
        case LinkKind::kestrel: {
            const std::uint32_t value = detail::kestrel_read(count);
            s.word_register = value;
            return value;
        }
        case LinkKind::none: break;
    }
    return 0;
}

}  // namespace

std::uint8_t read_byte() {
    return static_cast<std::uint8_t>(read_reply(1, " : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
}

std::uint16_t read_word() {
    return static_cast<std::uint16_t>(read_reply(2, " : RECV16 ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
}

std::uint32_t word_register() { return state().word_register; }

std::uint32_t reply_length() { return static_cast<std::uint32_t>(state().reply_length); }

std::span<const std::uint8_t> reply_bytes() { return {state().reply.data(), state().reply_length}; }

std::uint32_t reply_pending() {
    if (link_failed()) return 0;
    auto& s = state();
    switch (s.kind) {
        case LinkKind::wayfinder: return wayfinder_port().unread_count();
        case LinkKind::kestrel: return static_cast<std::uint32_t>(s.reply_length - s.read_offset);
        case LinkKind::none: break;
    }
    return 0;
}

bool check_link() {
    const LinkKind kind = state().kind;
    bool good = false;
    if (kind == LinkKind::wayfinder)
        good = !wayfinder_port().port_error() && !link_failed();
    else if (kind == LinkKind::kestrel)
        good = !link_failed();
    if (good) return true;
    detail::trace_with_prefix("HS_GOOD: An ERROR has occured. Will Attempt to recover.");
    throw CommandException();
}

std::uint16_t READ_CABLE_WORD(std::uint16_t address) {
    if (state().kind == LinkKind::kestrel) {
        if (trace::on())
            detail::trace_with_prefix(support::concat("READ_CABLE_WORD(", support::hex_digits(address, 8),
                                                      ") - ERROR UNSUPPORTED!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"));
        return 0;
    }
    if (trace::on()) detail::trace_with_prefix(support::concat("READ_CABLE_WORD(", support::hex_digits(address, 8), ")"));
    std::uint16_t value = 0;
    do {
        queue_byte(4);
        queue_byte(static_cast<std::uint8_t>(address >> 8));
        queue_byte(static_cast<std::uint8_t>(address & 0xFF));
        send_final_byte_short(2);
        value = read_word();
    } while (!check_link());
    if (trace::on()) trace::write_line(support::concat("Result = $", support::hex_digits(value, 4)));
    return value;
}

void set_shift_speed(std::uint16_t speed) {
    if (trace::on())
        trace::write_line(support::concat("set_wayfinder_hw_shift_speed(", support::hex_digits(speed, 2), ")"));
    auto& s = state();
    s.shift_speed = speed;
    if (s.kind == LinkKind::wayfinder) {
        queue_byte(7);
        queue_byte(10);
        send_final_byte_short(static_cast<std::uint8_t>(speed & 0xFF));
    } else if (s.kind == LinkKind::kestrel) {
        // The programmer takes its shift speed as an interface request, not as a link command.
        constexpr std::uint8_t k_shift_speed_request = 0x1D;
        constexpr std::uint8_t k_interface_status_channel = 2;
        const std::uint8_t request[] = {k_shift_speed_request, static_cast<std::uint8_t>(speed & 0x1F),
                                        static_cast<std::uint8_t>((speed >> 5) & 0x7F)};
        device_connection().exchange(request, k_interface_status_channel, k_default_send_time_out_ms);
    }
}

std::uint16_t shift_speed() { return state().shift_speed; }

void switch_to_updated_firmware() {
    if (trace::on()) trace::write_line(")switch_to_updated_firmware");
    queue_byte(7);
    send_final_byte(144);
}

void set_raw_send_time_out_ms(std::uint32_t time_out_ms) { state().raw_send_time_out_ms = time_out_ms; }
std::uint32_t raw_send_time_out_ms() { return state().raw_send_time_out_ms; }

void reset_link_protocol_for_testing() {
    state() = detail::LinkState{};
    set_HS_ERROR(k_link_good);
}

}  // namespace kestrel::link
