// SPDX-License-Identifier: MIT
#include "wayfinder_probe.h"

#include <algorithm>

#include "firmware/wayfinder_requests.h"
#include "support/checksums.h"

namespace kestrel::sim {

namespace {

using namespace firmware::wayfinder_requests;

// Lead byte of every acknowledged reply; status() puts a big-endian 16-bit value after it, so
// status(1) becomes {0xEE, 0x00, 0x01}.
constexpr std::uint8_t k_acknowledge = 0xEE;

// Command codes (the first payload byte); the update's own are shared with the SDK.
constexpr std::uint8_t k_interface_request = 1;
constexpr std::uint8_t k_request_identity = 0x0B;
constexpr std::uint8_t k_request_network_address = 0x06;
constexpr std::uint8_t k_read_memory = 4;
constexpr std::uint8_t k_framework_query = 162;

// Offset inside a block where load_block writes the version as digit, '.', digit, digit.
constexpr std::uint16_t k_version_offset = 0x58;
// The last two bytes of a 16 KB block: the key byte here and the CRC-8 of everything before it at
// the next byte, so 0x7FFE and 0x7FFF in the updated block.
constexpr std::uint16_t k_checksum_offset = 0x3FFE;
constexpr std::size_t k_sector_bytes = 512;
constexpr std::size_t k_program_header = 8;  // 7, 10, 0, 0, n, A (3 bytes)
// The one erase-verify request the probe knows: the whole updated block.
constexpr std::array<std::uint8_t, 8> k_verify_whole_block = {7, k_erase_verify, 0, 64, 0, 15, 128, 0};

// Returns the character at index, or the fallback when the version is too short, so "1" loads as
// "1.00"; index 1 is never read, because a '.' is always stored there.
std::uint8_t digit_or(const std::string& text, std::size_t index, char fallback) {
    return static_cast<std::uint8_t>(index < text.size() ? text[index] : fallback);
}

}  // namespace

WayfinderProbe::WayfinderProbe(const WayfinderProbeConfig& config) : config_(config) {
    // Every byte starts erased as 0xFF; a block whose version is empty stays that way, with
    // neither key nor checksum byte.
    memory_.fill(0xFF);
    if (!config.updated_version.empty()) load_block(k_updated_block, config.updated_version);
    if (!config.factory_version.empty()) load_block(k_factory_block, config.factory_version);
}

void WayfinderProbe::load_block(std::uint16_t block, const std::string& version) {
    // Only the bytes before the version, the four version characters and the last two bytes are
    // written; the rest of the block keeps what it held, which is 0xFF after construction.
    auto* start = memory_.data() + block;
    // Some code in front of the version characters, so the checksum covers more than blanks.
    for (std::size_t i = 0; i < k_version_offset; ++i) start[i] = static_cast<std::uint8_t>(i * 7 + block / 256);
    start[k_version_offset] = digit_or(version, 0, '0');
    start[k_version_offset + 1] = '.';
    start[k_version_offset + 2] = digit_or(version, 2, '0');
    start[k_version_offset + 3] = digit_or(version, 3, '0');
    start[k_checksum_offset] = k_checksum_key;
    // The CRC spans offsets 0..0x3FFD, the same range upgrade_crc8() reads in the updated block,
    // so the key byte is outside it.
    start[k_checksum_offset + 1] = support::crc8(std::span(start, k_checksum_offset));
}

std::uint8_t WayfinderProbe::upgrade_crc8() const {
    return support::crc8(std::span(memory_).subspan(k_updated_block, k_checksum_offset));
}

WayfinderProbe::Answer WayfinderProbe::answer(std::span<const std::uint8_t> payload,
                                              const WayfinderProbeFaults& faults) {
    // Matched only for two-byte payloads; any other payload led by this code falls through to the
    // unacknowledged reply at the end.
    if (payload.size() == 2 && payload[0] == k_interface_request) {
        // The USB transport's attach-time questions, answered without the link acknowledgement.
        if (payload[1] == k_request_identity) {
            // With the defaults this gives "K&X,USB-WF-12 ARM,WF0001,,,", sent as raw characters
            // with no 0xEE lead.
            const std::string text = "K&X," + config_.model + "," + config_.serial + ",,,";
            return Answer{true, std::vector<std::uint8_t>(text.begin(), text.end()), false};
        }
        if (payload[1] == k_request_network_address) return Answer{true, {0, 0, 0, 0}, false};
    }
    // Memory reads are matched on the first byte alone and before flash commands, which also need
    // a second byte.
    if (!payload.empty() && payload[0] == k_read_memory) return read_memory(payload);
    if (payload.size() >= 2 && payload[0] == k_probe_request) return flash_command(payload, faults);
    // A reply without the acknowledgement: the host's link fails at once instead of waiting.
    return Answer{true, {0x00}, false};
}

WayfinderProbe::Answer WayfinderProbe::status(std::uint16_t value) const {
    return Answer{true, {k_acknowledge, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)},
                  false};
}

WayfinderProbe::Answer WayfinderProbe::read_memory(std::span<const std::uint8_t> payload) const {
    if (payload.size() != 4 || (payload[3] != 2 && payload[3] != 4)) return Answer{true, {0x00}, false};
    const std::size_t address = std::size_t{payload[1]} << 8 | payload[2];
    Answer out{true, {k_acknowledge}, false};
    // The address wraps at 64 KB, so reading 4 bytes at 0xFFFE returns bytes 0xFFFE, 0xFFFF,
    // 0x0000 and 0x0001.
    for (std::size_t i = 0; i < payload[3]; ++i) out.payload.push_back(memory_[(address + i) % k_memory_bytes]);
    return out;
}

WayfinderProbe::Answer WayfinderProbe::flash_command(std::span<const std::uint8_t> payload,
                                                     const WayfinderProbeFaults& faults) {
    const Answer acknowledged{true, {k_acknowledge}, false};
    switch (payload[1]) {
        // flash_open_ gates erase_sector and program; restart() clears it as well.
        case k_open_flash: flash_open_ = true; return acknowledged;
        case k_close_flash: flash_open_ = false; return acknowledged;
        case k_framework_query: return acknowledged;  // no framework here: nothing after the acknowledgement
        case k_upgrade_crc8: return status(upgrade_crc8());
        case k_erase_sector: return erase_sector(payload, faults);
        case k_erase_verify: return erase_verify(payload);
        case k_program: return program(payload, faults);
        case k_restart_factory: return restart(false);
        case k_restart_updated: return restart(true);
        default: return Answer{true, {0x00}, false};
    }
}

WayfinderProbe::Answer WayfinderProbe::erase_sector(std::span<const std::uint8_t> payload,
                                                    const WayfinderProbeFaults& faults) {
    // Needs exactly four bytes, a zero third byte and an opened flash; each rejection answers
    // status 1 and leaves memory untouched.
    if (payload.size() != 4 || payload[2] != 0 || !flash_open_) return status(1);
    const int sector = payload[3];
    if (sector < k_first_sector || sector > k_last_sector) return status(1);
    // An injected failure is taken only once the request is valid, and each one decrements the
    // caller's counter by one.
    if (faults.erase_fail && *faults.erase_fail > 0) {
        --*faults.erase_fail;
        return status(1);
    }
    // For example, sector k_first_sector + 2 starts at 0x4000 + 2 * 512 = 0x4400.
    const std::size_t start = k_updated_block + static_cast<std::size_t>(sector - k_first_sector) * k_sector_bytes;
    std::fill_n(memory_.begin() + static_cast<std::ptrdiff_t>(start), k_sector_bytes, std::uint8_t{0xFF});
    return status(0);
}

WayfinderProbe::Answer WayfinderProbe::erase_verify(std::span<const std::uint8_t> payload) const {
    // Only the exact eight-byte request naming the whole updated block is understood; any other
    // range answers status 1.
    if (!std::equal(payload.begin(), payload.end(), k_verify_whole_block.begin(), k_verify_whole_block.end()))
        return status(1);
    const auto block = std::span(memory_).subspan(k_updated_block, k_block_bytes);
    return status(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; }) ? 0 : 1);
}

WayfinderProbe::Answer WayfinderProbe::program(std::span<const std::uint8_t> payload,
                                               const WayfinderProbeFaults& faults) {
    if (payload.size() < k_program_header || payload[2] != 0 || payload[3] != 0 || !flash_open_) return status(1);
    const std::size_t count = payload[4];
    const std::uint32_t address = std::uint32_t{payload[5]} << 16 | std::uint32_t{payload[6]} << 8 | payload[7];
    // The range must lie within host addresses 0xF8000..0xFBFFF; address 0xF8010 with 16 bytes
    // lands at memory 0x4010..0x401F.
    if (payload.size() != k_program_header + count || address < k_flash_base ||
        address + count > k_flash_base + k_block_bytes)
        return status(1);
    if (faults.program_fail && *faults.program_fail > 0) {
        --*faults.program_fail;
        return status(1);
    }
    // Flash programming only clears bits.
    const std::size_t offset = k_updated_block + (address - k_flash_base);
    // Writing 0x0F over 0xF0 leaves 0x00; a later write cannot set bits back, only an erase can.
    for (std::size_t i = 0; i < count; ++i) memory_[offset + i] &= payload[k_program_header + i];
    return status(0);
}

WayfinderProbe::Answer WayfinderProbe::restart(bool into_updated) {
    // The host must open the flash again after the probe comes back.
    flash_open_ = false;
    // The boot code starts the updated image only when its checksum byte holds.
    running_updated_ = into_updated && memory_[k_updated_block + k_checksum_offset + 1] == upgrade_crc8();
    return Answer{false, {}, true};
}

}  // namespace kestrel::sim
