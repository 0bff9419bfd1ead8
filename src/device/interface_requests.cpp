// SPDX-License-Identifier: MIT
#include "device/interface_requests.h"

#include <algorithm>
#include <array>
#include <vector>

#include "support/byte_order.h"
#include "support/text_format.h"

namespace kestrel::device {

using support::Fault;
using support::Outcome;

namespace {

// `one_line`: the reply must be one text (a name, a version), else malformed.
Outcome<std::string> reply_text(link::Link& link, std::uint8_t code, std::size_t limit, bool one_line = false) {
    // Asks on the interface channel with no arguments and passes a failed exchange's fault on
    // unchanged. With `one_line` the payload must pass is_single_text, so a reply holding more
    // than one text is malformed rather than cut short. Otherwise the text runs to the first zero
    // byte and at most `limit` bytes.
    transport::ReplyBuffer reply;
    if (Outcome<> replied = interface_request(link, code, {}, transport::channel::k_interface, reply); !replied)
        return replied.fault();
    if (one_line && !transport::is_single_text(reply.payload())) return Fault::malformed;
    return transport::text_up_to_zero(reply.payload(), limit);
}

// The reply of a fixed shape: exactly `length` bytes, or malformed.
Outcome<std::span<const std::uint8_t>> fixed_reply(Outcome<> replied, const transport::ReplyBuffer& buffer,
                                                   std::size_t length) {
    // The exchange's own fault comes first, and only a successful exchange has its length checked.
    // For example, a 5-byte reply to a 4-byte request gives malformed, not its first four bytes.
    if (!replied) return replied.fault();
    if (buffer.length != length) return Fault::malformed;
    return buffer.payload();
}

// Sends [code, k_busy_flag, value] on the interface status channel. The answer is the one status
// byte, or k_transport_failure.
int busy_request(link::Link& link, std::uint8_t code, std::uint8_t value) {
    const std::uint8_t arguments[] = {k_busy_flag, value};
    return request_status(link, code, arguments, transport::channel::k_interface_status);
}

}  // namespace

Outcome<> interface_request(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments,
                            std::uint8_t channel, transport::ReplyBuffer& reply) {
    // Every interface request is a code and a few argument bytes.
    std::array<std::uint8_t, 1 + k_max_request_arguments> request;
    // This check must come before the copy, because the array holds one code byte and at most
    // k_max_request_arguments more. Too many arguments give too_long without any exchange.
    if (arguments.size() > k_max_request_arguments) return Fault::too_long;
    request[0] = code;
    std::copy(arguments.begin(), arguments.end(), request.begin() + 1);
    // Only the code and the given arguments are sent, not the whole array; two arguments send
    // three bytes.
    return link.interface_exchange({request.data(), 1 + arguments.size()}, channel, reply);
}

int request_status(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel) {
    transport::ReplyBuffer buffer;
    // An empty reply has no status byte, and a longer one is not a status.
    const auto reply = fixed_reply(interface_request(link, code, arguments, channel, buffer), buffer, 1);
    // The byte comes back only from a successful exchange with a reply of exactly one byte. Any
    // fault, or any other reply length, gives k_transport_failure.
    return reply ? (*reply)[0] : k_transport_failure;
}

// Placeholder texts for three requests. Any other code gives an empty string.
std::string fallback_text(std::uint8_t code) {
    switch (code) {
        case request_code::k_second_duration: return "--h:--m";
        case request_code::k_first_duration: return "--h--m";
        case request_code::k_text_0x1e: return "none";
        default: return {};
    }
}

std::string request_text(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel) {
    transport::ReplyBuffer reply;
    // Any failure, including too many arguments, gives the placeholder instead of a fault, so this
    // function returns a string on every path.
    if (!interface_request(link, code, arguments, channel, reply)) return fallback_text(code);
    // There is no length check here: any successful reply, even an empty one, becomes text up to
    // its first zero byte.
    return transport::text_up_to_zero(reply.payload());
}

Outcome<std::uint32_t> request_u32(link::Link& link, std::uint8_t code, std::span<const std::uint8_t> arguments,
                                   std::uint8_t channel) {
    transport::ReplyBuffer buffer;
    const auto reply = fixed_reply(interface_request(link, code, arguments, channel, buffer), buffer, 4);
    if (!reply) return reply.fault();
    // Big-endian, so the bytes 00 00 01 00 give 256.
    return support::read_be32(*reply, 0);
}

Outcome<std::pair<std::uint32_t, std::uint32_t>> request_u32_pair(link::Link& link, std::uint8_t code,
                                                                   std::span<const std::uint8_t> arguments,
                                                                   std::uint8_t channel) {
    transport::ReplyBuffer buffer;
    const auto reply = fixed_reply(interface_request(link, code, arguments, channel, buffer), buffer, 8);
    if (!reply) return reply.fault();
    // The first value is read from bytes 0 to 3, the second from bytes 4 to 7.
    return std::pair{support::read_be32(*reply, 0), support::read_be32(*reply, 4)};
}

std::string request_duration(link::Link& link, std::uint8_t code) {
    // The seconds come from request_u32, so a reply of any length but four also falls back to the
    // placeholder text.
    auto seconds = request_u32(link, code, {}, transport::channel::k_interface);
    return seconds ? transport::duration_text(*seconds) : fallback_text(code);
}

// Exactly six reply bytes, or an empty string. Each byte becomes two hex digits with colons
// between them, so six bytes give six groups and five colons.
std::string request_mac_address(link::Link& link) {
    transport::ReplyBuffer buffer;
    const auto reply = fixed_reply(
        interface_request(link, request_code::k_mac_address, {}, transport::channel::k_interface, buffer), buffer, 6);
    if (!reply) return {};
    std::string text;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) text.push_back(':');
        text += support::hex_digits((*reply)[i], 2);
    }
    return text;
}

CardInformation parse_card_information(std::span<const std::uint8_t> reply) {
    // Layout: the flag at byte 0, the label at bytes 1 to 255, the size at 256 to 259, and the
    // further value at 260 to 263.
    constexpr std::size_t k_label_at = 1;
    constexpr std::size_t k_size_at = k_label_at + k_card_label_bytes;
    constexpr std::size_t k_further_at = k_size_at + 4;
    CardInformation card;
    // An empty reply gives not present, the unknown label and zero sizes.
    if (reply.empty()) {
        card.label = k_unknown_card_label;
        return card;
    }
    // A reply of 1 to 259 bytes keeps its flag but gets the unknown label and zero sizes.
    card.present = reply[0] != 0;
    // The size sits after the whole fixed-width label; a reply that stops
    // short of it cannot be split into its fields.
    if (reply.size() < k_further_at) {
        card.label = k_unknown_card_label;
        return card;
    }
    // The label stops at the first zero byte inside its 255 bytes, so a label with no zero byte
    // uses all 255.
    card.label = transport::text_up_to_zero(reply.subspan(k_label_at, k_card_label_bytes), k_card_label_bytes);
    card.size_bytes = support::read_be32(reply, k_size_at);
    // A reply of 260 to 263 bytes leaves `further` at 0, and any bytes past 263 are ignored.
    if (reply.size() >= k_further_at + 4) card.further = support::read_be32(reply, k_further_at);
    return card;
}

Outcome<CardInformation> card_information(link::Link& link) {
    transport::ReplyBuffer reply;
    if (Outcome<> replied =
            interface_request(link, request_code::k_card_information, {}, transport::channel::k_interface, reply);
        !replied)
        return replied.fault();
    // The flag, the whole label and the size, and the further value when the
    // programmer sends one; no other length can be split into these fields.
    if (reply.length != k_card_reply_bytes && reply.length != k_card_reply_bytes + 4) return Fault::malformed;
    // Only 260- or 264-byte replies reach this call, so the label and size are read from them. The
    // parser's short-reply branches matter only when the parser is given other bytes.
    return parse_card_information(reply.payload());
}

Outcome<std::uint32_t> used_internal_kb(link::Link& link) {
    const auto bytes = request_u32(link, request_code::k_used_internal, {}, transport::channel::k_interface);
    if (!bytes) return bytes.fault();
    // Whole KB, rounded down: 1535 bytes give 1.
    return *bytes / 1024;
}

// If the last used byte is 2047, that is 2048 bytes, or 2 KB. A last byte of 0xFFFFFFFF gives
// 4194304.
Outcome<std::uint32_t> used_external_kb(link::Link& link) {
    const auto last = request_u32(link, request_code::k_used_external, {}, transport::channel::k_interface);
    if (!last) return last.fault();
    // The card reports its last used byte; counted in 64 bits so that a full
    // 4 GB card does not wrap to nothing.
    return static_cast<std::uint32_t>((std::uint64_t{*last} + 1) / 1024);
}

// Calls the link directly so that it can pass the 60-second time-out. Succeeds only when the
// single reply byte is nonzero.
bool format_card(link::Link& link) {
    const std::uint8_t request[] = {request_code::k_format_card};
    transport::ReplyBuffer buffer;
    const auto reply = fixed_reply(
        link.interface_exchange(request, transport::channel::k_interface, buffer, k_format_card_time_out_ms), buffer, 1);
    return reply && (*reply)[0] != 0;
}

// Begin and end send the same request and differ only in the value, 0 or 3. The transfer indicator
// uses its own request code.
int busy_bracket_begin(link::Link& link) { return busy_request(link, request_code::k_operation_indicator, k_busy_begin_value); }
int busy_bracket_end(link::Link& link) { return busy_request(link, request_code::k_operation_indicator, k_busy_end_value); }
int transfer_indicator(link::Link& link, std::uint8_t value) { return busy_request(link, request_code::k_transfer_indicator, value); }

Outcome<std::string> device_information_text(link::Link& link) {
    // No single-text check here, and the limit is the whole reply capacity rather than
    // k_max_reply_text.
    return reply_text(link, request_code::k_device_information, transport::k_reply_capacity);
}

Outcome<std::string> device_name(link::Link& link) {
    // A reply that holds more than one text is malformed, not shortened.
    return reply_text(link, request_code::k_name, transport::k_max_reply_text, true);
}

Outcome<std::string> firmware_version(link::Link& link) {
    return reply_text(link, request_code::k_firmware_version, transport::k_max_reply_text, true);
}

// The lambdas capture `link` by reference, so the query must not be used once that Link is gone.
// Each call makes a new request.
transport::MissingFieldQuery connected_programmer_query(link::Link& link) {
    transport::MissingFieldQuery query;
    query.text_14 = [&link] {
        return request_text(link, request_code::k_text_0x1e, {}, transport::channel::k_interface);
    };
    // Unlike the other three answers, a failed MAC address request gives an empty string rather
    // than a placeholder.
    query.mac_address = [&link] { return request_mac_address(link); };
    query.first_duration = [&link] { return request_duration(link, request_code::k_first_duration); };
    query.second_duration = [&link] { return request_duration(link, request_code::k_second_duration); };
    return query;
}

}  // namespace kestrel::device
