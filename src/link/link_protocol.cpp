// SPDX-License-Identifier: MIT
#include "link/link_protocol.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::link {

namespace trace = support::trace;

// Saturates instead of wrapping, so 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF.
std::uint32_t add_time_out(std::uint32_t time_out_ms, std::uint32_t extra_ms) {
    constexpr auto k_most = std::numeric_limits<std::uint32_t>::max();
    return time_out_ms > k_most - extra_ms ? k_most : time_out_ms + extra_ms;
}

void Link::trace_with_prefix(std::string_view text) const {
    // Checked first, so the prefixed text is not built when tracing is off.
    if (!trace::on()) return;
    trace::write_line(support::concat(status_prefix(), text));
}

// Once status_ is failed, queue_byte, queue_bytes, send_final_byte and read_reply skip their work
// until a send sets the status good again.
void Link::fail_link(std::string_view text) {
    status_ = k_link_failed;
    trace_with_prefix(text);
}

bool Link::append_request_byte(std::uint8_t value) {
    // A Wayfinder link fills its payload after the frame header; a Kestrel link fills request_
    // from the start.
    std::size_t& count = kind_ == LinkKind::wayfinder ? payload_count_ : request_count_;
    if (count >= k_max_request_bytes) {
        // Nothing the device could make sense of: drop the whole request.
        count = 0;
        fail_link(" ERROR REQUEST TOO LONG : HS_ERROR := 0");
        return false;
    }
    if (kind_ == LinkKind::wayfinder)
        frame_[k_wayfinder_header_bytes + count] = value;
    else
        request_[count] = value;
    ++count;
    return true;
}

// Throws CommandException for a link that no port manager opened.
ports::PortManager& Link::port_manager() const {
    if (!port_manager_) throw CommandException("no port manager opened this link");
    return *port_manager_;
}

WayfinderPort& Link::wayfinder_port() { return wayfinder_port_ ? *wayfinder_port_ : no_wayfinder_port(); }

// reply_length_ is left as it is, so the reply is not cleared here.
void Link::reset_request_buffers() {
    request_count_ = 0;
    read_offset_ = 0;
    payload_count_ = 0;
}

void Link::queue_byte(std::uint8_t value) {
    if (failed() || kind_ == LinkKind::none) return;
    append_request_byte(value);
}

void Link::queue_bytes(std::span<const std::uint8_t> values) {
    if (failed() || kind_ == LinkKind::none || values.empty()) return;
    std::size_t& count = kind_ == LinkKind::wayfinder ? payload_count_ : request_count_;
    // The bulk copy runs only when every byte fits. Otherwise the per-byte path queues what fits
    // and then fails, resetting the count, exactly as single queue_byte calls would.
    if (values.size() > k_max_request_bytes - count) {
        // Queued one by one, the byte that no longer fits fails the link the same way.
        for (std::uint8_t value : values)
            if (!append_request_byte(value)) return;
        return;
    }
    std::uint8_t* to = kind_ == LinkKind::wayfinder ? &frame_[k_wayfinder_header_bytes + count] : &request_[count];
    std::copy(values.begin(), values.end(), to);
    count += values.size();
}

void Link::send_final_byte(std::uint8_t value, std::uint32_t time_out_ms) {
    // The final byte is appended to the queued request and the whole request is sent. On a link of
    // kind none the call does nothing.
    if (failed()) return;
    switch (kind_) {
        case LinkKind::wayfinder: wayfinder_send(value, time_out_ms); break;
        case LinkKind::kestrel: kestrel_send(value, time_out_ms); break;
        case LinkKind::none: break;
    }
}

std::uint32_t Link::short_send_time_out_ms() const {
    // A programmer on the network answers some commands only after work that
    // outlasts the short wait; the direct links do not.
    if (kind_ == LinkKind::kestrel && carrier_->over_ethernet()) return k_default_send_time_out_ms;
    return k_short_send_time_out_ms;
}

void Link::send_final_byte_short(std::uint8_t value) { send_final_byte(value, short_send_time_out_ms()); }

void Link::send_final_byte_on_channel(std::uint8_t value, std::uint8_t channel, std::uint8_t increment,
                                      std::uint32_t time_out_ms) {
    // The destructor restores the previous channel and increment even when the send throws.
    struct Restore {
        Link& link;
        std::uint8_t channel;
        std::uint8_t increment;
        ~Restore() {
            link.channel_ = channel;
            link.second_byte_increment_ = increment;
        }
    } restore{*this, channel_, second_byte_increment_};
    channel_ = channel;
    second_byte_increment_ = increment;
    send_final_byte(value, time_out_ms);
}

void Link::send_final_byte_on_channel_short(std::uint8_t value, std::uint8_t channel, std::uint8_t increment) {
    send_final_byte_on_channel(value, channel, increment, short_send_time_out_ms());
}

support::Outcome<> Link::interface_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                            transport::ReplyBuffer& reply) {
    return carrier_->exchange(request, channel, reply);
}

support::Outcome<> Link::interface_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                            transport::ReplyBuffer& reply, std::uint32_t time_out_ms) {
    return carrier_->exchange(request, channel, time_out_ms, reply);
}

std::uint32_t Link::read_reply(std::size_t count, std::string_view already_failed_text) {
    // Cleared first, so a failed or short read leaves word_register_ at 0.
    word_register_ = 0;
    if (failed()) {
        trace_with_prefix(already_failed_text);
        return 0;
    }
    switch (kind_) {
        case LinkKind::wayfinder: {
            bool ok = false;
            const std::uint32_t value = wayfinder_read(count, ok);
            if (!ok) {
                // Only single-byte reads trace this failure.
                if (count == 1) trace_with_prefix(" : ERROR HS_ERROR=0 (100)");
                return 0;
            }
            word_register_ = value;
            return value;
        }
        case LinkKind::kestrel: {
            // kestrel_read marks the link failed and returns 0 when fewer than count bytes remain.
            const std::uint32_t value = kestrel_read(count);
            word_register_ = value;
            return value;
        }
        case LinkKind::none: break;
    }
    return 0;
}

std::uint8_t Link::read_byte() {
    return static_cast<std::uint8_t>(read_reply(1, " : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
}

std::uint16_t Link::read_word() {
    return static_cast<std::uint16_t>(read_reply(2, " : RECV16 ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"));
}

bool Link::read_packed_bytes(std::span<std::uint8_t> out) {
    // Each pair of output bytes comes from one big-endian word. For example 3 bytes need 2 words,
    // so 4 reply bytes are consumed and the low byte of the last word is dropped. word_register_
    // ends as the last word read.
    const std::size_t words = (out.size() + 1) / 2;
    if (kind_ == LinkKind::kestrel && !failed() && reply_length_ - read_offset_ >= 2 * words) {
        // The whole reply is here already: one copy instead of a read per word.
        std::copy_n(reply_.bytes.begin() + static_cast<std::ptrdiff_t>(read_offset_), out.size(), out.begin());
        read_offset_ += 2 * words;
        if (!out.empty()) word_register_ = std::uint32_t{reply_.bytes[read_offset_ - 2]} << 8 | reply_.bytes[read_offset_ - 1];
        return true;
    }
    for (std::size_t at = 0; at < out.size() && !failed(); at += 2) {
        const std::uint16_t word = read_word();
        out[at] = static_cast<std::uint8_t>(word >> 8);
        if (at + 1 < out.size()) out[at + 1] = static_cast<std::uint8_t>(word & 0xFF);
    }
    return !failed();
}

std::uint32_t Link::reply_pending() {
    if (failed()) return 0;
    switch (kind_) {
        case LinkKind::wayfinder: return wayfinder_port().unread_count();
        case LinkKind::kestrel: return static_cast<std::uint32_t>(reply_length_ - read_offset_);
        case LinkKind::none: break;
    }
    return 0;
}

// Returns true or throws CommandException; it never returns false.
bool Link::check_link() {
    bool good = false;
    if (kind_ == LinkKind::wayfinder)
        good = !wayfinder_port().port_error() && !failed();
    else if (kind_ == LinkKind::kestrel)
        good = !failed();
    if (good) return true;
    trace_with_prefix("HS_GOOD: An ERROR has occured. Will Attempt to recover.");
    throw CommandException();
}

std::uint16_t Link::READ_CABLE_WORD(std::uint16_t address) {
    if (kind_ == LinkKind::kestrel) {
        if (trace::on())
            trace_with_prefix(support::concat("READ_CABLE_WORD(", support::hex_digits(address, 8),
                                              ") - ERROR UNSUPPORTED!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"));
        return 0;
    }
    if (trace::on()) trace_with_prefix(support::concat("READ_CABLE_WORD(", support::hex_digits(address, 8), ")"));
    std::uint16_t value = 0;
    // check_link either returns true or throws, so the body runs once per call and a failed
    // exchange leaves through the exception.
    do {
        // The request is 4, the high then low address byte, sent with final byte 2; the reply is
        // one word.
        queue_byte(4);
        queue_byte(static_cast<std::uint8_t>(address >> 8));
        queue_byte(static_cast<std::uint8_t>(address & 0xFF));
        send_final_byte_short(2);
        value = read_word();
    } while (!check_link());
    KESTREL_TRACE(support::concat("Result = $", support::hex_digits(value, 4)));
    return value;
}

void Link::set_shift_speed(std::uint16_t speed) {
    KESTREL_TRACE(support::concat("set_wayfinder_hw_shift_speed(", support::hex_digits(speed, 2), ")"));
    // Stored for every kind, but only a Wayfinder or Kestrel link is told of it. A Wayfinder
    // receives just the low byte.
    shift_speed_ = speed;
    if (kind_ == LinkKind::wayfinder) {
        queue_byte(7);
        queue_byte(10);
        send_final_byte_short(static_cast<std::uint8_t>(speed & 0xFF));
    } else if (kind_ == LinkKind::kestrel) {
        // The programmer takes its shift speed as an interface request, not as a link command.
        const std::uint8_t request[] = {transport::request_code::k_shift_speed,
                                        static_cast<std::uint8_t>(speed & 0x1F),
                                        static_cast<std::uint8_t>((speed >> 5) & 0x7F)};
        // Its answer says nothing the link acts on.
        transport::ReplyBuffer reply;
        static_cast<void>(
            interface_exchange(request, transport::channel::k_interface_status, reply, k_default_send_time_out_ms));
    }
}

void Link::switch_to_updated_firmware() {
    KESTREL_TRACE(")switch_to_updated_firmware");
    // Queues 7 and sends 144 as the final byte, with the default wait of send_final_byte.
    queue_byte(7);
    send_final_byte(144);
}

}  // namespace kestrel::link
