// SPDX-License-Identifier: MIT
#include "firmware/meridian_commands.h"

#include <array>

#include "firmware/meridian_tables.h"
#include "platform/secure_random.h"
#include "support/byte_order.h"

namespace kestrel::firmware::meridian {

// Section 3 goes as 5, 5 as 1, 6 as 2; every other section, 1, 2 and 4 included, goes as 0.
std::uint8_t section_code(int section) noexcept {
    switch (section) {
        case 3: return 5;
        case 5: return 1;
        case 6: return 2;
        default: return 0;
    }
}

// The four random bytes are read big-endian, so 01 02 03 04 gives 0x01020304; a failing source
// gives nothing rather than a zero R.
std::optional<std::uint32_t> secure_random_value() {
    std::array<std::uint8_t, 4> bytes{};
    if (!platform::secure_random(bytes)) return std::nullopt;
    return support::read_be32(bytes, 0);
}

std::optional<Request> CommandBuilder::build(Command command, std::span<const std::uint8_t> body) const {
    // An empty source function is treated like one that failed, and no request is built.
    const std::optional<std::uint32_t> random_value = random_ ? random_() : std::nullopt;
    if (!random_value) return std::nullopt;
    // Layout: prefix 7, command code, R big-endian, scrambled body; e.g. begin with R = 0x12345678
    // starts 7, 173, 12 34 56 78, and its body is scrambled with key 0x56.
    Request request{*random_value, {k_request_prefix, static_cast<std::uint8_t>(command)}};
    support::append_be32(request.bytes, *random_value);
    const std::vector<std::uint8_t> scrambled = scramble_body(body, *random_value);
    request.bytes.insert(request.bytes.end(), scrambled.begin(), scrambled.end());
    return request;
}

std::optional<Request> CommandBuilder::begin(std::optional<int> logic_type) const {
    std::vector<std::uint8_t> body{k_bracket_marker};
    // Type 1 goes as 5, 2 as 6, anything else as 0, the same codes query_logic_type reads back.
    if (logic_type) body.push_back(*logic_type == 1 ? 5 : *logic_type == 2 ? 6 : 0);
    return build(Command::begin, body);
}

std::optional<Request> CommandBuilder::end() const {
    const std::uint8_t body[] = {k_bracket_marker};
    return build(Command::end, body);
}

std::optional<Request> CommandBuilder::erase_sector(int section, std::uint32_t sector_address) const {
    std::vector<std::uint8_t> body{section_code(section)};
    support::append_be32(body, sector_address);
    return build(Command::erase_sector, body);
}

std::optional<Request> CommandBuilder::blank_check(std::uint32_t byte_count, std::uint32_t start_address) const {
    // The first body byte is 0 here instead of a section code.
    std::vector<std::uint8_t> body{0};
    support::append_be32(body, byte_count);
    support::append_be32(body, start_address);
    return build(Command::blank_check, body);
}

std::optional<Request> CommandBuilder::write_data(int section, std::uint32_t start_address,
                                                  std::span<const std::uint8_t> data) const {
    // Checked before build, so a refused write draws no random value; e.g. 7 bytes is refused and
    // 8 bytes is accepted.
    if (data.size() < k_min_write_bytes || data.size() > UINT32_MAX) return std::nullopt;
    std::vector<std::uint8_t> body{section_code(section)};
    // Body layout: section code, data length big-endian, start address big-endian, then the data
    // itself.
    support::append_be32(body, static_cast<std::uint32_t>(data.size()));
    support::append_be32(body, start_address);
    body.insert(body.end(), data.begin(), data.end());
    return build(Command::write_data, body);
}

std::optional<Request> CommandBuilder::crc_record(int section, std::uint32_t image_length, std::uint32_t crc) const {
    std::vector<std::uint8_t> body{section_code(section)};
    support::append_be32(body, image_length);
    support::append_be32(body, crc);
    return build(Command::crc_record, body);
}

}  // namespace kestrel::firmware::meridian
