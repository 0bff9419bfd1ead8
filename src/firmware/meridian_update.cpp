// SPDX-License-Identifier: MIT
#include "firmware/meridian_update.h"

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "firmware/meridian_tables.h"
#include "firmware/program_logic.h"
#include "firmware/section_image.h"
#include "firmware/srecord.h"
#include "firmware/update_progress.h"
#include "link/port_manager.h"
#include "support/byte_order.h"
#include "support/text_format.h"

namespace kestrel::firmware::meridian {

namespace id = link::identification;
using link::Link;
using support::concat;

namespace {

// Sent with the prefix alone; the hardware may reset before it answers.
constexpr std::uint8_t k_reboot_code = 161;
constexpr std::uint8_t k_logic_type_code = 164;
// Also the end of the blank-checked region and the address of the checksum record for sections 1
// to 4.
constexpr std::uint32_t k_checksum_sector = 0xF8000;
// Section 5 keeps its checksum elsewhere; the interface knows it as sector 1.
constexpr std::uint32_t k_external_checksum_sector = 1;
constexpr std::uint32_t k_sector_bytes = 4096;
// The erase loop runs only while the sector address is below this.
constexpr std::uint32_t k_region_last = 0xF7FFF;
// The image buffer is this large and filled with 0xFF before records are placed in it.
constexpr std::size_t k_image_buffer_bytes = 0x200001;
constexpr std::uint32_t k_crc_record_time_out_ms = 5000;

// Every command but reboot: the request on the framework channel, then for
// those that answer one the status, unscrambled with the command's own R.
bool execute(Link& link, const std::optional<Request>& request, bool reads_status, std::uint32_t time_out_ms) {
    // A missing or empty request, or a link that has already failed, returns false without sending
    // anything.
    if (!request || request->bytes.empty() || link.failed()) return false;
    const std::vector<std::uint8_t>& bytes = request->bytes;
    // All but the last byte are queued, and the last one is sent on the framework channel; e.g. a
    // 10-byte request queues 9.
    link.queue_bytes(std::span(bytes).first(bytes.size() - 1));
    link.send_final_byte_on_channel(bytes.back(), link::k_framework_channel, 0, time_out_ms);
    if (!reads_status) return !link.failed();
    // The status byte is read back with the request's own R; anything but 0, or a link failure
    // during the read, is a failure.
    const std::uint8_t status = unscramble_status(link.read_byte(), request->random_value);
    return !link.failed() && status == 0;
}

// Only probes with a programmable logic device ask which logic they carry.
bool carries_logic(const id::MeridianHardware& hardware) {
    return hardware.kind == link::LinkKind::wayfinder && hardware.port_class == link::PortClass::windriver &&
           hardware.wayfinder_subtype == 2;
}

// Asks which logic the probe carries and maps the answer with the same codes begin sends.
int query_logic_type(Link& link) {
    link.queue_byte(k_request_prefix);
    link.send_final_byte_on_channel(k_logic_type_code, link::k_framework_channel, 0);
    // With no reply the link error is cleared so the update can go on, and type 1 is assumed.
    if (link.failed() || link.reply_pending() == 0) {
        link.set_HS_ERROR(link::k_link_good);
        return 1;
    }
    switch (link.read_byte()) {
        case 5: return 1;
        case 6: return 2;
        default: return 0;
    }
}

// Runs one section: load, logic query, checksum erase, bootloader entry, region erase and blank
// check, programming, logic, seal and reboot. program fills image_ and placement_, and seal reads
// them, so seal must come after program; logic_type_ must be set before the first begin, which
// sends it.
class SectionRun {
public:
    SectionRun(Link& link, const SectionUpdate& update, ProgressChannel& channel, const CommandBuilder& commands)
        : link_(link), update_(update), commands_(commands), progress_(channel), name_(section_name(update.section)),
          range_(accepted_range(update.section, update.family)) {}

    bool run() {
        const unsigned version = update_.file.version;
        // The version is split as hundreds and remainder, so 123 is shown as version_text(1, 23).
        progress_.say(concat("Updating ", name_, " to firmware version ", id::version_text(version / 100, version % 100),
                             "..."));
        if (!load()) return fail(k_cant_find_file);
        progress_.say(concat("Successfully found ", update_.file.path));
        if (carries_logic(update_.hardware)) logic_type_ = query_logic_type(link_);
        erase_checksum();
        if (!enter_bootloader()) return fail("Error rebooting.");
        if (!erase_region()) return fail("Error during blank check.");
        if (!program()) return fail(concat("Programming ", name_, " firmware : ERROR!!!"));
        if (!program_logic_when_carried()) return fail({});
        if (!seal()) return fail(concat("Writing ", name_, " checksum : ERROR!!!"));
        progress_.say("Rebooting ... ");
        if (!reboot_to_bootloader(link_, k_reboot_limit_ms)) return fail("Error rebooting.");
        progress_.say(" ");
        progress_.succeed();
        return true;
    }

    bool fail(std::string_view text) {
        if (!text.empty()) progress_.say(text);
        progress_.fail();
        return false;
    }

private:
    bool load() {
        progress_.say(concat("Loading srec from ", update_.file.path));
        const SrecordFile file = read_srecord_file(update_.file.path);
        if (!file) return false;
        records_ = file.records();
        return true;
    }

    bool bracket(const std::optional<Request>& request) {
        return execute(link_, request, false, link_.short_send_time_out_ms());
    }
    // Only probes that carry a logic device send their logic type inside begin.
    bool begin() { return bracket(carries_logic(update_.hardware) ? commands_.begin(logic_type_) : commands_.begin()); }
    bool end() { return bracket(commands_.end()); }
    bool with_status(const std::optional<Request>& request, std::uint32_t time_out_ms) {
        return execute(link_, request, true, time_out_ms);
    }
    bool with_status(const std::optional<Request>& request) {
        return with_status(request, link_.short_send_time_out_ms());
    }

    // The old checksum goes first, so that a reboot part-way through finds no
    // valid image and stays in the bootloader instead of starting half a one.
    void erase_checksum() {
        progress_.say("Erasing internal application checksum ... ");
        begin();
        if (update_.section <= 4) with_status(commands_.erase_sector(update_.section, k_checksum_sector));
        if (update_.section == 5) with_status(commands_.erase_sector(update_.section, k_external_checksum_sector));
        end();
    }

    bool enter_bootloader() {
        // Sections 3 and 5 are written without a reboot; the others reboot unless the hardware
        // already answers from its bootloader.
        if (update_.section == 3 || update_.section == 5) return true;
        progress_.say("Rebooting ... ");
        if (!link_.failed() && id::in_bootloader(link_)) return true;
        return reboot_to_bootloader(link_, k_reboot_limit_ms);
    }

    bool erase_region() {
        // Section 5 has no region to erase or blank check.
        if (update_.section == 5) return true;
        const std::uint32_t start = region_start(update_.family);
        progress_.say(concat("Erasing ", name_, " region ... "));
        begin();
        // Erases 4096-byte sectors from the start of the region; e.g. from 0x10000 the last one
        // erased is 0xF7000. A failed sector does not stop the loop; only a failed link does.
        for (std::uint32_t sector = start; sector < k_region_last && !link_.failed(); sector += k_sector_bytes)
            with_status(commands_.erase_sector(update_.section, sector));
        end();
        progress_.say(concat("Blank checking ", name_, " region ... "));
        // Only the blank check decides this step. It covers k_checksum_sector minus start bytes
        // from start, so the whole range up to the checksum sector.
        return with_status(commands_.blank_check(k_checksum_sector - start, start));
    }

    bool program() {
        // Refilled each time so gaps between records hold 0xFF, as erased flash would.
        image_.assign(k_image_buffer_bytes, 0xFF);
        placement_ = place_records(records_, range_.base, range_.last, image_);
        progress_.say(concat("Programming ", name_, " firmware ..."));
        begin();
        // The written range ends at base plus the placed image length, not at the end of the
        // buffer.
        const std::uint32_t end_address = range_.base + static_cast<std::uint32_t>(placement_.image_length);
        for (const Chunk& chunk : chunks_to_write(update_.section, image_, range_.base, end_address)) {
            // The first failed chunk ends the loop, but end is still sent so the bracket is
            // closed.
            if (link_.failed() || !with_status(commands_.write_data(update_.section, chunk.address, chunk.bytes))) {
                end();
                return false;
            }
        }
        end();
        return !link_.failed();
    }

    bool program_logic_when_carried() {
        if (update_.section != 4 || !carries_logic(update_.hardware)) return true;
        return program_logic(link_, logic_type_, records_, progress_);
    }

    // Sections 1 to 4 keep CRC and length in the last flash sector; 5 and 6
    // have a command of their own, which the interface checks against what
    // it holds.
    bool seal() {
        const std::uint32_t length = static_cast<std::uint32_t>(placement_.image_length);
        const std::uint32_t crc = section_crc(update_.family, image_, placement_.image_length);
        // Sections 5 and 6 wait up to 5000 ms for their CRC status instead of the short send
        // time-out.
        if (update_.section >= 5) return with_status(commands_.crc_record(update_.section, length, crc), k_crc_record_time_out_ms);
        std::array<std::uint8_t, 8> record{};
        // Little-endian, CRC in bytes 0 to 3 and length in 4 to 7; e.g. CRC 0x11223344 and length
        // 0x100 give 44 33 22 11 00 01 00 00.
        for (int i = 0; i < 4; ++i) {
            record[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
            record[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        begin();
        const bool written = with_status(commands_.write_data(update_.section, k_checksum_sector, record));
        end();
        return written && !link_.failed();
    }

    Link& link_;
    const SectionUpdate& update_;
    const CommandBuilder& commands_;
    // A progress object of its own over the caller's channel.
    UpdateProgress progress_;
    const char* name_;
    AddressRange range_;
    std::vector<DataRecord> records_;
    std::vector<std::uint8_t> image_;
    Placement placement_;
    int logic_type_ = 0;
};

// hardware_version stays 0 when the hardware was not asked, so any found file then counts as
// newer.
struct SectionCheck {
    id::UpdateFile file;
    std::uint32_t hardware_version = 0;
    bool newer() const { return file.found() && hardware_version < file.version; }
};

// Runs one section when its file is newer; false only when the update failed.
bool update_when_newer(Link& link, const id::UpdateRequest& request, int section, const SectionCheck& check,
                       ProgressChannel& channel, PathResult& result) {
    // A section that is not newer counts as success and sends nothing.
    if (!check.newer()) return true;
    const SectionUpdate update{section, request.update_family, check.file, request.hardware};
    if (update_section(link, update, channel)) {
        result.updated = true;
        return true;
    }
    // A failure also clears updated, even when an earlier section succeeded, so updated is never
    // left true beside failed.
    result.failed = true;
    result.updated = false;
    return false;
}

// The hardware is asked for its version only when there is a file to compare
// it with, which spares every connect without files the round trips.
template <typename AskVersion>
SectionCheck check_section(const id::Identification& identification, const id::UpdateRequest& request, int section,
                           AskVersion ask_version) {
    // Files are looked up in the first slot only.
    SectionCheck check{id::find_meridian_section_file(request.slots[0], request.hardware, section), 0};
    // Under a forced update the version stays 0, so every found file is written.
    if (check.file.found() && !identification.force_update()) check.hardware_version = ask_version();
    return check;
}

void clear_force_when_older(id::Identification& identification, const SectionCheck& last) {
    // Only the last checked section decides, and force is cleared only when that section was older
    // than its file.
    if (last.file.found() && last.hardware_version < last.file.version) identification.set_force_update(false);
}

// Section 1 first; section 4 is checked only when section 1 did not fail.
PathResult wayfinder_path(Link& link, const id::UpdateRequest& request, ProgressChannel& channel) {
    PathResult result;
    id::Identification& identification = id::identification_of(link);
    SectionCheck last = check_section(identification, request, 1,
                                      [&] { return identification.meridian_framework_version(link, 1); });
    if (!update_when_newer(link, request, 1, last, channel, result)) return result;
    // A probe left in its bootloader has no application worth comparing with.
    const bool in_bootloader = !link.failed() && id::in_bootloader(link);
    last = check_section(identification, request, 4, [&] {
        // e.g. interface 2.5 gives 205; from the bootloader 0, so a found file is always newer.
        return in_bootloader ? 0u
                             : std::uint32_t{identification.interface_major()} * 100 + identification.interface_minor();
    });
    // Section 4's outcome is carried in result and not checked again here.
    update_when_newer(link, request, 4, last, channel, result);
    clear_force_when_older(identification, last);
    return result;
}

// Bootloader first, then the application, then the bootstrap. A failed
// section leaves the programmer in its bootloader: the next connect finds it
// there, so nothing more is written to it now.
PathResult kestrel_path(Link& link, const id::UpdateRequest& request, ProgressChannel& channel) {
    PathResult result;
    id::Identification& identification = id::identification_of(link);
    SectionCheck last;
    for (const int section : {2, 5, 3}) {
        last = check_section(identification, request, section, [&] {
            return identification.meridian_framework_section_information(link, section).version;
        });
        // After a failure, last holds the failed section, which was newer than the hardware, so
        // the force flag is cleared as well.
        if (!update_when_newer(link, request, section, last, channel, result)) break;
    }
    clear_force_when_older(identification, last);
    return result;
}

}  // namespace

// 1 and 2 are the bootloader, 3 the bootstrap, and any other number, 0 included, the application.
const char* section_name(int section) {
    switch (section) {
        case 1:
        case 2: return "Bootloader";
        case 3: return "Bootstrap";
        default: return "Application";
    }
}

bool reboot_to_bootloader(Link& link, std::uint32_t limit_ms) {
    // Answers are switched off only around the send and switched back on before waiting for the
    // reopened port.
    link.set_response_expected(false);
    link.queue_byte(k_request_prefix);
    link.send_final_byte_on_channel_short(k_reboot_code, link::k_framework_channel, 0);
    link.set_response_expected(true);
    return link::ports::reopen_after_reset(link, limit_ms);
}

bool update_section(Link& link, const SectionUpdate& update, ProgressChannel& channel,
                    const CommandBuilder& commands) {
    // Without a file nothing is said and no run is built.
    if (!update.file.found()) return false;
    SectionRun run(link, update, channel, commands);
    try {
        return run.run();
    } catch (const std::exception& error) {
        return run.fail(concat("Error.", error.what()));
    }
}

PathResult run_meridian_path(Link& link, const id::UpdateRequest& request, ProgressChannel& channel) {
    switch (request.update_family) {
        case k_family_wayfinder: return wayfinder_path(link, request, channel);
        case k_family_kestrel: return kestrel_path(link, request, channel);
        // Any other family gives a result that is neither updated nor failed.
        default: return {};
    }
}

}  // namespace kestrel::firmware::meridian
