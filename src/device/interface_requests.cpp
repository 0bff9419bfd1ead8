// SPDX-License-Identifier: MIT
#include "device/interface_requests.h"

#include <algorithm>
#include <vector>

#include "device/dispatcher.h"
#include "support/text_format.h"
#include "transport/response_buffer.h"

namespace kestrel::device {

namespace {

std::uint32_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

}  // namespace

bool interface_request(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel) {
    std::vector<std::uint8_t> request;
    request.reserve(1 + arguments.size());
    request.push_back(code);
    request.insert(request.end(), arguments.begin(), arguments.end());
    return dispatcher::exchange(request, channel);
}

int request_status(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel) {
    if (!interface_request(code, arguments, channel)) return k_transport_failure;
    const auto reply = transport::response_buffer().payload();
    // An empty reply has no status byte; reading one would report a stale byte.
    if (reply.empty()) return k_transport_failure;
    return reply[0];
}

std::string fallback_text(std::uint8_t code) {
    switch (code) {
        case request_code::k_second_duration: return "--h:--m";
        case request_code::k_first_duration: return "--h--m";
        case request_code::k_text_0x1e: return "none";
        default: return {};
    }
}

std::string request_text(std::uint8_t code, std::span<const std::uint8_t> arguments, std::uint8_t channel) {
    if (!interface_request(code, arguments, channel)) return fallback_text(code);
    auto reply = transport::response_buffer().payload();
    reply = reply.first(std::min(reply.size(), k_max_reply_text));
    const auto end = std::find(reply.begin(), reply.end(), std::uint8_t{0});
    return std::string(reply.begin(), end);
}

std::optional<std::uint32_t> request_u32(std::uint8_t code, std::span<const std::uint8_t> arguments,
                                         std::uint8_t channel) {
    if (!interface_request(code, arguments, channel)) return std::nullopt;
    const auto reply = transport::response_buffer().payload();
    if (reply.size() < 4) return std::nullopt;
    return big_endian_at(reply, 0);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> request_u32_pair(std::uint8_t code,
                                                                       std::span<const std::uint8_t> arguments,
                                                                       std::uint8_t channel) {
    if (!interface_request(code, arguments, channel)) return std::nullopt;
    const auto reply = transport::response_buffer().payload();
    if (reply.size() < 8) return std::nullopt;
    return std::pair{big_endian_at(reply, 0), big_endian_at(reply, 4)};
}

std::string request_duration(std::uint8_t code) {
    auto seconds = request_u32(code, {}, dispatcher::k_channel_interface);
    return seconds ? transport::duration_text(*seconds) : fallback_text(code);
}

std::string request_mac_address() {
    if (!interface_request(request_code::k_mac_address, {}, dispatcher::k_channel_interface)) return {};
    const auto reply = transport::response_buffer().payload();
    if (reply.size() < 6) return {};
    std::string text;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) text.push_back(':');
        text += support::hex_digits(reply[i], 2);
    }
    return text;
}

transport::MissingFieldQuery connected_programmer_query() {
    transport::MissingFieldQuery query;
    query.text_14 = [] { return request_text(request_code::k_text_0x1e, {}, dispatcher::k_channel_interface); };
    query.mac_address = [] { return request_mac_address(); };
    query.first_duration = [] { return request_duration(request_code::k_first_duration); };
    query.second_duration = [] { return request_duration(request_code::k_second_duration); };
    return query;
}

}  // namespace kestrel::device
