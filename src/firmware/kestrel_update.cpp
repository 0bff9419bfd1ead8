// SPDX-License-Identifier: MIT
#include "firmware/kestrel_update.h"

#include <vector>

#include "device/command_set.h"
#include "device/interface_requests.h"
#include "firmware/srecord.h"
#include "link/identification.h"
#include "support/checksums.h"
#include "support/text_format.h"

namespace kestrel::firmware {

namespace requests = device::firmware_requests;
using link::Link;

namespace {

// The one text for every failure from staging through commit: a failed write, a CRC mismatch or
// missing CRC answer, and a refused commit.
constexpr const char* k_main_firmware_error = "Updating Main Firmware : ERROR!!!";

// Asks on the interface channel for the identification text; only a reply beginning with "K&X"
// counts, so an empty or failed reply gives false and the run stops before anything is erased.
bool answers_as_kestrel(Link& link) {
    const std::string text = device::request_text(link, transport::request_code::k_identification, {},
                                                  transport::channel::k_interface);
    return text.starts_with("K&X");
}

// Erases the staging sectors in order from first to last inclusive and stops at the first that
// fails, having already said why, so the caller fails with no text of its own.
bool erase_staging(Link& link, UpdateProgress& progress) {
    for (std::uint8_t sector = requests::k_first_staging_sector; sector <= requests::k_last_staging_sector; ++sector) {
        const support::Outcome<> erased = requests::erase_staging_sector(link, sector);
        if (erased) continue;
        // A refusal is the programmer's status byte 0; no answer is a link problem.
        progress.say(erased.fault() == support::Fault::refused ? "Flash Erase Failed. Result = $00" : k_check_connections);
        return false;
    }
    return true;
}

// Running totals over everything staged; crc starts at 0 and is passed back into each crc32 call
// as its seed, so it ends as one CRC over all record bytes joined in send order.
struct Staged {
    std::uint32_t crc = 0;
    std::uint32_t bytes = 0;
};

// Every record goes at once; the CRC and count run over what was sent, in
// the order it was sent, which is what the programmer checks.
bool stage_records(Link& link, const std::vector<DataRecord>& records, Staged& staged) {
    for (const DataRecord& record : records) {
        // A failed write stops at once, and the caller then fails the whole run, so a partial
        // count is never compared.
        if (!requests::write_staging(link, record.address, record.bytes)) return false;
        staged.crc = support::crc32(record.bytes, staged.crc);
        staged.bytes += static_cast<std::uint32_t>(record.bytes.size());
    }
    return true;
}

// One update in a fixed order: identify, load, erase staging, send records, compare CRCs, commit,
// restart. Every failure goes through fail, which reports the failure exactly once and returns
// false.
class OlderKestrelRun {
public:
    OlderKestrelRun(Link& link, const std::string& path, UpdateProgress& progress, requests::Sleep sleep)
        : link_(link), path_(path), progress_(progress), sleep_(sleep) {}

    bool run() {
        if (!answers_as_kestrel(link_)) return fail(k_check_connections);
        if (!load()) return false;
        // An empty brace list gives a null pointer, so fail adds no text to the one erase_staging
        // already said.
        if (!erase_staging(link_, progress_)) return fail({});
        progress_.say("Transmitting firmware to target ...");
        Staged staged;
        if (!stage_records(link_, records_, staged)) return fail(k_main_firmware_error);
        // The programmer reports the CRC over the first staged.bytes bytes it holds; a missing
        // answer or a different value both end the run, so commit is only reached when the two
        // agree.
        const auto checked = requests::staged_crc(link_, staged.bytes, staged.crc);
        if (!checked || *checked != staged.crc) return fail(k_main_firmware_error);
        progress_.say("Updating main firmware");
        if (!requests::commit_staged_image(link_, sleep_)) return fail(k_main_firmware_error);
        if (!restart()) return fail(k_check_connections);
        progress_.succeed();
        return true;
    }

private:
    // text may be null, and then only the failure itself is reported.
    bool fail(const char* text) {
        if (text) progress_.say(text);
        progress_.fail();
        return false;
    }

    bool load() {
        // With the preloaded marker nothing is read and records_ stays empty, so nothing is
        // written and the CRC check runs over 0 bytes with a CRC of 0.
        if (path_ == k_data_is_preloaded) return true;
        const SrecordFile file = read_srecord_file(path_);
        if (!file) return fail(k_cant_find_file);
        progress_.say("Success.");
        for (const DataRecord& record : file.records()) {
            // Widened to 64 bits so a last address of 0xFFFFFFFF does not wrap to 0; e.g. with a
            // last address of 0x3FFFF a record ending at 0x40000 passes and one ending at 0x40001
            // fails.
            if (record.end() > std::uint64_t{requests::k_staging_last_address} + 1)
                return fail("Firmware is too big for current updating mechanism.");
        }
        // Kept only once every record fits, so an oversized file stages nothing.
        records_ = file.records();
        return true;
    }

    bool restart() {
        namespace commands = device::commands;
        // Any reset answer other than k_reset_ok counts as a failed restart.
        if (commands::reset_programmer(link_, commands::k_minimum_reset_delay_ms) != commands::k_reset_ok) return false;
        // Identifies again over the same link; the link's failed flag then decides whether the
        // programmer came back.
        link::identification::identification_of(link_).identify(link_);
        return !link_.failed();
    }

    Link& link_;
    // Holds the caller's string by reference, so the run must not outlive it;
    // update_kestrel_programmer keeps the run only for the one call.
    const std::string& path_;
    UpdateProgress& progress_;
    requests::Sleep sleep_;
    std::vector<DataRecord> records_;
};

}  // namespace

bool update_kestrel_programmer(Link& link, const std::string& file_path, UpdateProgress& progress,
                               requests::Sleep sleep) {
    return OlderKestrelRun(link, file_path, progress, sleep).run();
}

}  // namespace kestrel::firmware
