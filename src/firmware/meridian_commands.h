// SPDX-License-Identifier: MIT
#pragma once

// The requests of the Meridian framework update protocol, built as the bytes
// the link queues on the framework channel: 7, the command code, a fresh
// random value R (big-endian) and the body scrambled with R. The caller keeps
// R to read the status reply (unscramble_status).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::firmware::meridian {

inline constexpr std::uint8_t k_request_prefix = 7;

enum class Command : std::uint8_t {
    blank_check = 170,
    write_data = 171,
    erase_sector = 172,
    begin = 173,
    end = 174,
    crc_record = 179,
};

// The body marker of begin and end.
inline constexpr std::uint8_t k_bracket_marker = 0xAA;
// The interface does not take shorter writes, so they are refused before
// anything is sent.
inline constexpr std::size_t k_min_write_bytes = 8;

// How a section is named inside the commands.
std::uint8_t section_code(int section) noexcept;

struct Request {
    std::uint32_t random_value = 0;
    std::vector<std::uint8_t> bytes;  // the last one goes as the final byte
};

// Delivers a new R per command; nothing when no random value can be had.
using RandomSource = std::function<std::optional<std::uint32_t>()>;
// R from the operating system's cryptographic source.
std::optional<std::uint32_t> secure_random_value();

// Builds every command with a new R from its source. Each result is nothing
// when the source failed, and write_data also when it has too few bytes.
class CommandBuilder {
public:
    explicit CommandBuilder(RandomSource random = secure_random_value) : random_(std::move(random)) {}

    // The logic type (1 or 2, anything else as 0) is sent only by probes that
    // carry a programmable logic device.
    std::optional<Request> begin(std::optional<int> logic_type = std::nullopt) const;
    std::optional<Request> end() const;
    std::optional<Request> erase_sector(int section, std::uint32_t sector_address) const;
    std::optional<Request> blank_check(std::uint32_t byte_count, std::uint32_t start_address) const;
    std::optional<Request> write_data(int section, std::uint32_t start_address,
                                      std::span<const std::uint8_t> data) const;
    std::optional<Request> crc_record(int section, std::uint32_t image_length, std::uint32_t crc) const;

private:
    std::optional<Request> build(Command command, std::span<const std::uint8_t> body) const;

    RandomSource random_;
};

}  // namespace kestrel::firmware::meridian
