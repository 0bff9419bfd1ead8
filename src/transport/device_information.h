// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrel::transport {

inline constexpr std::size_t k_short_text_capacity = 255;
inline constexpr const char* k_unknown_duration = "--h--m";
inline constexpr std::int32_t k_unknown_model_code = 255;

// What a programmer tells about itself in reply to the identity request, and
// what discovery adds (the sender address). Texts hold at most 255 characters.
struct DeviceInformation {
    std::int32_t model_code = k_unknown_model_code;
    std::string ip_address;
    std::string device_name;
    std::string text_4;
    std::uint8_t byte_5 = 0;
    std::uint8_t byte_6 = 0;
    std::string text_7;
    std::string text_8;
    std::string text_14;
    std::string mac_address;
    std::string first_duration;
    std::string second_duration;
    std::string revision;
    std::string tail;
    std::string text_13;

    bool operator==(const DeviceInformation&) const = default;
};

// Model-0 programmers stop their reply early; the fields they leave out can
// be asked of the connected programmer with separate requests. The transport
// cannot issue those itself, so the layer above hands in the questions.
struct MissingFieldQuery {
    std::function<std::string()> text_14;
    std::function<std::string()> mac_address;
    std::function<std::string()> first_duration;
    std::function<std::string()> second_duration;
};

// "00h05m", "03d04h" or "01w01d", depending on the size of the count.
std::string duration_text(std::uint32_t seconds);

// Fills `record` from a reply line; a line not starting "K&X" leaves it as it was.
// Only the first 255 characters of the line count. `query` may be null.
void parse_device_information_reply(std::string_view reply, DeviceInformation& record,
                                    const MissingFieldQuery* query);

}  // namespace kestrel::transport
