// SPDX-License-Identifier: MIT
// The framework update commands of current-generation programmers: erase,
// blank check, write, CRC record and reboot, on the programmer's flash.
//
// Requests are [7, code, R (4 bytes), body scrambled with R]; a status
// reply is the status scrambled with R, then the link acknowledgement. The
// reboot alone is just [7, 161].

#include <cctype>

#include "firmware/meridian_commands.h"
#include "firmware/meridian_tables.h"
#include "firmware/section_image.h"
#include "firmware_update.h"
#include "support/byte_order.h"

namespace kestrel::sim {

namespace {

namespace meridian = firmware::meridian;

constexpr std::uint8_t k_link_ack = 0xEE;
constexpr std::uint8_t k_reboot = 161;
constexpr std::size_t k_header_bytes = 6;  // 7, code, R

// The sector behind the region that holds the region's checksum record
// (CRC and image length, both little-endian).
constexpr std::uint32_t k_checksum_sector = 0xF8000;
constexpr std::uint32_t k_sector_bytes = 4096;
constexpr std::uint32_t k_internal_flash_end = 0x100000;
// Erasing this "sector" of the first application section drops its CRC record.
constexpr std::uint32_t k_application_record_sector = 1;
// Each application section owns this much address space for its writes.
constexpr std::uint32_t k_application_window = 0x200000;

// Section codes inside the commands.
constexpr std::uint8_t k_code_internal = 0;
constexpr std::uint8_t k_code_first_application = 1;
constexpr std::uint8_t k_code_second_application = 2;
constexpr std::uint8_t k_code_bootstrap = 5;

// Nonzero statuses differ so that a trace tells why a command failed.
enum class Status : std::uint8_t {
    ok = 0,
    bad_body = 1,
    bad_address = 2,
    not_blank = 3,
    bad_length = 4,
    crc_mismatch = 5,
};

bool consume(int& count) {
    if (count <= 0) return false;
    --count;
    return true;
}

bool is_internal(std::uint8_t code) { return code == k_code_internal || code == k_code_bootstrap; }

std::uint32_t region_base() { return meridian::region_start(meridian::k_family_kestrel); }

std::uint32_t application_base(std::uint8_t code) {
    return meridian::accepted_range(code == k_code_first_application ? 5 : 6, meridian::k_family_kestrel).base;
}

struct Window {
    std::uint32_t base = 0;
    std::uint64_t end = 0;  // exclusive
};

std::optional<Window> write_window(std::uint8_t code) {
    if (is_internal(code)) return Window{region_base(), k_internal_flash_end};
    if (code == k_code_first_application || code == k_code_second_application) {
        const std::uint32_t base = application_base(code);
        return Window{base, std::uint64_t{base} + k_application_window};
    }
    return std::nullopt;
}

Reply status_reply(Status status, std::uint32_t random_value) {
    return Reply::of({meridian::scramble_status(static_cast<std::uint8_t>(status), random_value), k_link_ack});
}

// Silent for `duration`; what a host had going on the programmer is forgotten.
void go_offline(ProgrammerState& state, std::chrono::milliseconds duration) {
    state.offline_until = std::chrono::steady_clock::now() + duration;
    state.device.restart();
}

Reply bracket(std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] != meridian::k_bracket_marker) return Reply::of({0x00});
    return Reply::of({k_link_ack});
}

// Returns whether a sector of the bootloader region itself was erased.
Status erase_sector(InterfaceFirmware& firmware, std::span<const std::uint8_t> body, bool& region_sector) {
    if (body.size() != 5) return Status::bad_body;
    const std::uint8_t code = body[0];
    const std::uint32_t address = support::read_be32(body, 1);
    if (code == k_code_first_application && address == k_application_record_sector) {
        firmware.application_record_erased = true;
        firmware.application_pending.reset();
        return Status::ok;
    }
    if (!is_internal(code) || address % k_sector_bytes != 0 || address < region_base() || address > k_checksum_sector)
        return Status::bad_address;
    firmware.flash.erase(address, k_sector_bytes);
    // Either way the stored checksum no longer describes the region.
    firmware.region_checksum_erased = true;
    region_sector = address != k_checksum_sector;
    return Status::ok;
}

Status blank_check(ProgrammerState& state, std::span<const std::uint8_t> body) {
    if (body.size() != 9) return Status::bad_body;
    const std::uint32_t count = support::read_be32(body, 1);
    const std::uint32_t start = support::read_be32(body, 5);
    if (consume(state.faults.fw_blank_check_fail)) return Status::not_blank;
    return state.device.firmware.flash.blank(start, count) ? Status::ok : Status::not_blank;
}

Status write_data(ProgrammerState& state, std::span<const std::uint8_t> body) {
    ++state.counters.firmware_writes;
    if (body.size() < 9) return Status::bad_body;
    const std::uint8_t code = body[0];
    const std::uint32_t count = support::read_be32(body, 1);
    const std::uint32_t start = support::read_be32(body, 5);
    const std::span<const std::uint8_t> data = body.subspan(9);
    if (count != data.size() || count < meridian::k_min_write_bytes) return Status::bad_length;
    const std::optional<Window> window = write_window(code);
    if (!window) return Status::bad_body;
    if (start < window->base || std::uint64_t{start} + count > window->end) return Status::bad_address;
    InterfaceFirmware& firmware = state.device.firmware;
    firmware.flash.write(start, data);
    if (is_internal(code)) firmware.region_written_as = code;
    return Status::ok;
}

Status crc_record(ProgrammerState& state, std::span<const std::uint8_t> body) {
    if (body.size() != 9) return Status::bad_body;
    const std::uint8_t code = body[0];
    if (code != k_code_first_application && code != k_code_second_application) return Status::bad_body;
    const std::uint32_t length = support::read_be32(body, 1);
    const std::uint32_t crc = support::read_be32(body, 5);
    const meridian::AddressRange range =
        meridian::accepted_range(code == k_code_first_application ? 5 : 6, meridian::k_family_kestrel);
    if (length == 0 || length > range.last - range.base + 1) return Status::bad_length;
    InterfaceFirmware& firmware = state.device.firmware;
    if (consume(state.faults.fw_crc_mismatch) || firmware.flash.crc32(range.base, length) != crc)
        return Status::crc_mismatch;
    firmware.application_record_erased = false;
    if (const auto version = version_marker(firmware.flash, range.base)) firmware.application_pending = version;
    return Status::ok;
}

// The region's checksum record, as the bootloader checks it when it starts.
bool region_checksum_holds(ProgrammerState& state) {
    const InterfaceFirmware& firmware = state.device.firmware;
    const std::vector<std::uint8_t> record = firmware.flash.read(k_checksum_sector, 8);
    auto little_endian = [&](std::size_t at) {
        return std::uint32_t{record[at]} | std::uint32_t{record[at + 1]} << 8 | std::uint32_t{record[at + 2]} << 16 |
               std::uint32_t{record[at + 3]} << 24;
    };
    const std::uint32_t crc = little_endian(0);
    const std::uint32_t length = little_endian(4);
    // An erased record reads as a length far beyond the region.
    if (length == 0 || length > k_checksum_sector - region_base()) return false;
    if (consume(state.faults.fw_crc_mismatch)) return false;
    return firmware.flash.crc32(region_base(), length) == crc;
}

void adopt_region_image(InterfaceFirmware& firmware) {
    const auto version = version_marker(firmware.flash, region_base());
    if (!version) return;
    if (firmware.region_written_as == k_code_bootstrap) firmware.bootstrap_version = *version;
    else firmware.bootloader_version = *version;
}

// The bootloader hands over to the application only when both the region's
// checksum and the application's CRC record stand.
void restart_firmware(ProgrammerState& state) {
    InterfaceFirmware& firmware = state.device.firmware;
    if (firmware.region_checksum_erased && region_checksum_holds(state)) {
        firmware.region_checksum_erased = false;
        adopt_region_image(firmware);
    }
    firmware.in_bootloader = firmware.region_checksum_erased || firmware.application_record_erased;
    if (!firmware.in_bootloader && firmware.application_pending) {
        // The firmware text follows the application; the other parts keep
        // the version they had when it was their source too.
        const std::uint32_t before = derived_framework_version(state.identity);
        if (firmware.bootloader_version == 0) firmware.bootloader_version = before;
        if (firmware.bootstrap_version == 0) firmware.bootstrap_version = before;
        firmware.application_version = *firmware.application_pending;
        state.identity.firmware_version = version_text(*firmware.application_pending);
        firmware.application_pending.reset();
    }
}

Reply reboot(ProgrammerState& state) {
    ++state.counters.firmware_reboots;
    if (consume(state.faults.fw_drop_reboot)) {
        go_offline(state, state.faults.fw_reboot_silence);
        state.device.firmware.in_bootloader = true;
        return Reply::none();
    }
    go_offline(state, state.identity.reboot_duration);
    restart_firmware(state);
    return Reply::of({k_link_ack});
}

Reply erase_reply(ProgrammerState& state, std::span<const std::uint8_t> body, std::uint32_t random_value) {
    bool region_sector = false;
    const Status status = erase_sector(state.device.firmware, body, region_sector);
    // The answer is already on its way when the power goes.
    if (region_sector && consume(state.faults.fw_power_loss_after_erase)) {
        go_offline(state, state.identity.reboot_duration);
        state.device.firmware.in_bootloader = true;
    }
    return status_reply(status, random_value);
}

bool is_update_command(std::uint8_t code) {
    switch (static_cast<meridian::Command>(code)) {
    case meridian::Command::blank_check:
    case meridian::Command::write_data:
    case meridian::Command::erase_sector:
    case meridian::Command::begin:
    case meridian::Command::end:
    case meridian::Command::crc_record: return true;
    }
    return false;
}

}  // namespace

std::uint32_t derived_framework_version(const Identity& identity) {
    if (identity.framework_version != 0) return identity.framework_version;
    // "<major>.<minor>[anything]": the minor stops at the first non-digit.
    const std::string& text = identity.firmware_version;
    std::uint32_t major = 0, minor = 0;
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        major = major * 10 + static_cast<std::uint32_t>(text[at++] - '0');
    if (at < text.size() && text[at] == '.') ++at;
    int digits = 0;
    while (at < text.size() && digits < 2 && std::isdigit(static_cast<unsigned char>(text[at]))) {
        minor = minor * 10 + static_cast<std::uint32_t>(text[at++] - '0');
        ++digits;
    }
    return major * 100 + minor;
}

std::uint32_t framework_section_version(const ProgrammerState& state, std::uint8_t query) {
    const InterfaceFirmware& firmware = state.device.firmware;
    auto or_derived = [&](std::uint32_t version) {
        return version != 0 ? version : derived_framework_version(state.identity);
    };
    switch (query) {
    case 1: return or_derived(firmware.bootloader_version);
    case 5: return or_derived(firmware.bootstrap_version);
    default: return firmware.in_bootloader ? 0 : or_derived(firmware.application_version);
    }
}

std::optional<Reply> framework_update_request(ProgrammerState& state, const Request& request) {
    const std::span<const std::uint8_t> bytes = request.bytes;
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t code = bytes[1];
    if (code != k_reboot && !is_update_command(code)) return std::nullopt;
    ++state.counters.firmware_commands;
    if (code == k_reboot) return reboot(state);
    // Without its random value a command cannot be read, nor answered in its key.
    if (bytes.size() < k_header_bytes) return Reply::of({0x00});
    const std::uint32_t random_value = support::read_be32(bytes, 2);
    const std::vector<std::uint8_t> body = meridian::unscramble_body(bytes.subspan(k_header_bytes), random_value);
    switch (static_cast<meridian::Command>(code)) {
    case meridian::Command::begin:
    case meridian::Command::end: return bracket(body);
    case meridian::Command::erase_sector: return erase_reply(state, body, random_value);
    case meridian::Command::blank_check: return status_reply(blank_check(state, body), random_value);
    case meridian::Command::write_data: return status_reply(write_data(state, body), random_value);
    case meridian::Command::crc_record: return status_reply(crc_record(state, body), random_value);
    }
    return std::nullopt;
}

}  // namespace kestrel::sim
