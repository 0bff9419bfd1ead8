// SPDX-License-Identifier: MIT
// The firmware update of programmers that predate the framework channel:
// the host erases staging sectors, writes the image into them, compares
// CRCs, and then has the programmer commit the staged image.

#include <algorithm>
#include <utility>

#include "device/firmware_requests.h"
#include "firmware_update.h"
#include "support/byte_order.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

// Sector numbers and the address offset are the host's, shared with the SDK.
using device::firmware_requests::k_first_staging_sector;
constexpr std::uint32_t k_wire_address_offset = device::firmware_requests::k_staging_wire_offset;
constexpr std::uint8_t k_done = 1;
constexpr std::uint8_t k_refused = 0;

Reply counted_empty(ProgrammerState& state, const Request&) {
    ++state.counters.firmware_commands;
    return Reply::of({});
}

// [0x05, sector]
Reply erase_staging_sector(ProgrammerState& state, const Request& request) {
    ++state.counters.firmware_commands;
    if (request.bytes.size() < 2) return Reply::of({k_refused});
    const std::uint8_t sector = request.bytes[1];
    if (sector < k_first_staging_sector || sector >= k_first_staging_sector + k_staging_sectors)
        return Reply::of({k_refused});
    if (state.faults.fw_erase_fail > 0) {
        --state.faults.fw_erase_fail;
        return Reply::of({k_refused});
    }
    const std::size_t index = sector - k_first_staging_sector;
    InterfaceFirmware& firmware = state.device.firmware;
    firmware.staging.erase(static_cast<std::uint32_t>(index * k_staging_sector_bytes), k_staging_sector_bytes);
    firmware.staging_erased[index] = true;
    return Reply::of({k_done});
}

// Only sectors erased since the last commit take data: a staged image never
// mixes with the one before it.
bool staging_writable(const InterfaceFirmware& firmware, std::uint32_t address, std::size_t count) {
    for (std::size_t sector = address / k_staging_sector_bytes; sector <= (address + count - 1) / k_staging_sector_bytes;
         ++sector) {
        if (!firmware.staging_erased[sector]) return false;
    }
    return true;
}

// [0x07, address (4), count (2), count bytes]
Reply write_staging(ProgrammerState& state, const Request& request) {
    ++state.counters.firmware_commands;
    ++state.counters.firmware_writes;
    const std::span<const std::uint8_t> bytes = request.bytes;
    if (bytes.size() < 7) return Reply::of({k_refused});
    const std::uint32_t address = support::read_be32(bytes, 1) + k_wire_address_offset;
    const std::uint16_t count = support::read_be16(bytes, 5);
    const std::span<const std::uint8_t> data = bytes.subspan(7);
    if (count == 0 || count != data.size() || address >= k_staging_bytes || count > k_staging_bytes - address)
        return Reply::of({k_refused});
    InterfaceFirmware& firmware = state.device.firmware;
    if (!staging_writable(firmware, address, count)) return Reply::of({k_refused});
    firmware.staging.write(address, data);
    return Reply::of({k_done});
}

// [0x28, byte count (4), the host's CRC (4)]: the host compares.
Reply staging_crc(ProgrammerState& state, const Request& request) {
    ++state.counters.firmware_commands;
    if (request.bytes.size() < 5) return Reply::of({});
    const std::uint32_t count = std::min(support::read_be32(request.bytes, 1), k_staging_bytes);
    Reply reply = Reply::of({});
    wire::put32(reply.payload, state.device.firmware.staging.crc32(0, count));
    return reply;
}

Reply commit_staging(ProgrammerState& state, const Request&) {
    ++state.counters.firmware_commands;
    InterfaceFirmware& firmware = state.device.firmware;
    firmware.committed = true;
    firmware.staging_erased.fill(false);
    return Reply::of({});
}

Reply update_result(ProgrammerState& state, const Request&) {
    ++state.counters.firmware_commands;
    InterfaceFirmware& firmware = state.device.firmware;
    const bool committed = std::exchange(firmware.committed, false);
    const auto version = version_marker(firmware.staging, 0);
    if (!committed || !version) return Reply::text("NO UPDATE");
    state.identity.firmware_version = version_text(*version);
    return Reply::text("FIRMWARE UPDATED SUCCESSFULLY");
}

}  // namespace

void add_staged_firmware_update(CommandTable& table) {
    // Entering and leaving update mode only need an answer.
    table.set(k_channel_interface, 0x3C, counted_empty);
    table.set(k_channel_interface, 0x3D, counted_empty);
    table.set(k_channel_interface_control, 0x05, erase_staging_sector);
    table.set(k_channel_interface_control, 0x07, write_staging);
    table.set(k_channel_interface_control, 0x28, staging_crc);
    table.set(k_channel_interface_control, 0x1F, commit_staging);
    table.set(k_channel_interface_control, 0x20, update_result);
}

}  // namespace kestrel::sim
