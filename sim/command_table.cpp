// SPDX-License-Identifier: MIT
#include <arpa/inet.h>

#include <cstdio>

#include "simulator.h"

namespace kestrel::sim {

namespace {

std::uint16_t key_of(std::uint8_t channel, std::uint8_t code) {
    return static_cast<std::uint16_t>(channel << 8 | code);
}

// A status byte of 0 reads as "not done" to every interface request that
// looks at its first reply byte, and the missing 0xEE fails link traffic, so
// the host sees a clean failure instead of a time-out.
Reply answer_unknown(ProgrammerState&, const Request&) { return Reply::of({0x00}); }

}  // namespace

void CommandTable::set(std::uint8_t channel, std::uint8_t code, RequestHandler handler) {
    by_code_[key_of(channel, code)] = std::move(handler);
}

void CommandTable::set_channel(std::uint8_t channel, RequestHandler handler) {
    by_channel_[channel] = std::move(handler);
}

void CommandTable::set_unknown(RequestHandler handler) { unknown_ = std::move(handler); }

const RequestHandler* CommandTable::find(std::uint8_t channel, std::uint8_t code) const {
    if (auto it = by_code_.find(key_of(channel, code)); it != by_code_.end() && it->second) return &it->second;
    if (auto it = by_channel_.find(channel); it != by_channel_.end() && it->second) return &it->second;
    return nullptr;
}

Reply CommandTable::dispatch(ProgrammerState& state, const Request& request, bool* known) const {
    // An empty request has no code to look up; only a whole-channel handler can take it.
    const RequestHandler* handler = nullptr;
    if (!request.bytes.empty()) {
        handler = find(request.channel, request.code());
    } else if (auto it = by_channel_.find(request.channel); it != by_channel_.end() && it->second) {
        handler = &it->second;
    }
    if (known) *known = handler != nullptr;
    if (handler) return (*handler)(state, request);
    if (unknown_) return unknown_(state, request);
    return answer_unknown(state, request);
}

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

std::string device_information_line(const Identity& identity) {
    std::string line = "K&X," + std::to_string(identity.model_code) + "," + identity.name + "," + identity.text4 +
                       "," + std::to_string(identity.byte5) + "," + std::to_string(identity.byte6) + "," +
                       identity.text7 + "," + identity.text8 + "," + identity.revision;
    // Model-0 programmers predate the longer line and stop after the revision.
    if (identity.model_code == 0) return line;
    line += "," + format_mac(identity.mac) + "," + std::to_string(identity.first_duration_s) + "," +
            std::to_string(identity.second_duration_s) + "," + identity.text13 + "," + identity.text14;
    // The host reads a word only up to the next comma, so word 14 needs one
    // after it; the tail is everything beyond, commas included.
    line += "," + identity.tail;
    return line;
}

bool is_allowed_address(std::string_view ip) {
    in_addr address{};
    const std::string text(ip);
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    return is_allowed_address(address);
}

bool is_allowed_address(in_addr address) {
    const std::uint32_t value = ntohl(address.s_addr);
    if ((value >> 24) == 127) return true;
    if ((value & 0xFFFFFF00U) == 0x0A4D0000U) {
        const std::uint32_t host = value & 0xFF;
        return host != 0 && host != 255;
    }
    return false;
}

}  // namespace kestrel::sim
