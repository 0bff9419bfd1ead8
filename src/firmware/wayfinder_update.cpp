// SPDX-License-Identifier: MIT
#include "firmware/wayfinder_update.h"

#include <exception>
#include <vector>

#include "firmware/wayfinder_requests.h"
#include "link/identification.h"
#include "link/port_manager.h"
#include "support/checksums.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::firmware {

namespace {

using link::Link;
using support::concat;
using support::hex_digits;
using namespace wayfinder_requests;

// The number of tries for each sector before the erase is given up.
constexpr int k_erase_tries = 3;
// The time out for each sector erase request, passed in place of the default send time out.
constexpr std::uint32_t k_erase_time_out_ms = 2000;
// Bytes per program request; the image is written in blocks of this size.
constexpr std::size_t k_program_block_bytes = 64;
// Host-view word addresses, as READ_CABLE_WORD uses them, of the updated and factory images.
// Version characters are read from both, and the read-back uses the updated one.
constexpr std::uint16_t k_updated_block = 0x4000;
constexpr std::uint16_t k_factory_block = 0xC000;
constexpr std::uint16_t k_version_offset = 0x58;
// The block's last word, whose low byte holds the checksum once the update is done.
constexpr std::uint16_t k_checksum_address = 0x7FFE;
// Where key and checksum live in the host's view of the flash, as the three address bytes.
constexpr std::uint8_t k_checksum_flash_address[] = {15, 191, 254};
// Written as the high byte of the last word, beside the checksum.
constexpr std::uint8_t k_checksum_key = 136;
// A probe takes a few seconds to boot; the reopen polls once a second.
constexpr std::uint32_t k_restart_limit_ms = 10000;

// The status word that follows a flash request; nothing when the link failed.
std::optional<std::uint16_t> status_after(Link& link, std::uint8_t final_byte,
                                          std::uint32_t time_out_ms = link::k_default_send_time_out_ms) {
    // Each flash request ends with its final byte, after which the probe answers with a status
    // word; throughout this file, 0 is taken as success.
    link.send_final_byte(final_byte, time_out_ms);
    const std::uint16_t status = link.read_word();
    // Checked after the read, so a failed link yields nothing instead of a word that means
    // nothing.
    if (link.failed()) return std::nullopt;
    return status;
}

// Two bytes: the probe request marker, then the code, which is sent as the final byte.
void probe_request(Link& link, std::uint8_t code) {
    link.queue_byte(k_probe_request);
    link.send_final_byte(code);
}

// Eight header bytes: the marker, the program request raised by the request code, two zero bytes,
// the data count, and a three-byte address with the high byte first. The data follows, and its
// last byte goes as the final byte.
void queue_program_header(Link& link, std::uint8_t request_code, std::uint8_t count, const std::uint8_t address[3]) {
    for (std::uint8_t b : {k_probe_request, static_cast<std::uint8_t>(request_code + k_program), std::uint8_t{0},
                           std::uint8_t{0}, count, address[0], address[1], address[2]})
        link.queue_byte(b);
}

// Erased flash reads 0xFF, which is no character a host can show.
char shown(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?'; }

// Four characters from the two words at block + 0x58 and block + 0x5A, high byte first.
std::string version_characters(Link& link, std::uint16_t block) {
    std::string text;
    for (std::uint16_t offset : {0, 2}) {
        const std::uint16_t word = link.READ_CABLE_WORD(static_cast<std::uint16_t>(block + k_version_offset + offset));
        text += shown(static_cast<std::uint8_t>(word >> 8));
        text += shown(static_cast<std::uint8_t>(word & 0xFF));
    }
    return text;
}

void say_versions(Link& link, UpdateProgress& progress) {
    const link::identification::Identification& identification = link::identification::identification_of(link);
    progress.say(concat("Success. Version is ",
                        link::identification::version_text(identification.interface_major(),
                                                           identification.interface_minor()),
                        "."));
    // Called after each restart, so the host sees both image versions before and after the new
    // image is written.
    const std::string updated = version_characters(link, k_updated_block);
    const std::string original = version_characters(link, k_factory_block);
    progress.say(concat("Wayfinder Cable Rom Versions - ", updated, "(Updated)/", original, "(Original)"));
}

// The probe drops off the bus when it restarts, so nothing is waited for
// after the request; it is then opened and identified again.
bool restart_and_identify(Link& link, void (*restart)(Link&), UpdateProgress& progress) {
    // Responses are not expected only while the restart request is sent, and are expected again
    // before the reopen.
    link.set_response_expected(false);
    restart(link);
    link.set_response_expected(true);
    link::ports::reopen_after_reset(link, k_restart_limit_ms);
    // The probe is identified only once the reopen has succeeded; a failure of either gives the
    // connections message.
    if (!link.failed()) link::identification::identification_of(link).RESET_CABLE(link);
    if (link.failed()) {
        progress.say(k_check_connections);
        return false;
    }
    say_versions(link, progress);
    return true;
}

void restart_into_factory_image(Link& link) { probe_request(link, k_restart_factory); }
void restart_into_updated_image(Link& link) { link.switch_to_updated_firmware(); }

std::optional<std::vector<DataRecord>> load_records(const std::string& file_path, WayfinderRecords& read_last,
                                                   UpdateProgress& progress) {
    // The preloaded name reuses the records kept from the last read; if none were kept, there is
    // nothing to update.
    if (file_path == k_data_is_preloaded) {
        if (!read_last.empty()) return read_last;
        progress.say(k_cant_find_file);
        return std::nullopt;
    }
    // The reason a file was refused goes only to the trace; the host sees the cant-find text.
    SrecordFile file = read_srecord_file(file_path);
    if (!file) {
        KESTREL_TRACE(concat("Wayfinder update file refused: ", file.error().text()));
        progress.say(k_cant_find_file);
        return std::nullopt;
    }
    // Kept so that a later update given the preloaded name can reuse these records.
    read_last = file.records();
    progress.say("Success.");
    return read_last;
}

// One sector, with its retries; the status of the last try (nothing: link failed).
std::optional<std::uint16_t> erase_sector(Link& link, std::uint8_t request_code, int sector) {
    std::optional<std::uint16_t> status;
    // After a failed link the status is empty, which is not 0, so the next try first resets the
    // probe.
    for (int attempt = 1; attempt <= k_erase_tries; ++attempt) {
        // A probe that answered badly is identified again, which also makes the link good.
        if (attempt > 1) link::identification::identification_of(link).RESET_CABLE(link);
        for (std::uint8_t b : {k_probe_request, static_cast<std::uint8_t>(request_code + k_erase_sector), std::uint8_t{0}})
            link.queue_byte(b);
        status = status_after(link, static_cast<std::uint8_t>(sector), k_erase_time_out_ms);
        // A successful erase returns at once; after three failures the caller sees the status of
        // the last try.
        if (status == 0) return status;
    }
    return status;
}

bool erase_block(Link& link, std::uint8_t request_code, UpdateProgress& progress) {
    // Flash is opened once for all 32 sectors, 64 to 95, and closed on both the failure and the
    // success path.
    probe_request(link, k_open_flash);
    for (int sector = k_first_sector; sector <= k_last_sector; ++sector) {
        const std::optional<std::uint16_t> status = erase_sector(link, request_code, sector);
        if (status == 0) continue;
        probe_request(link, k_close_flash);
        // A failed link, which gives no status, is shown as $EEEE.
        progress.say(concat("Flash Erase Failed. Result = $", hex_digits(status.value_or(0xEEEE), 4)));
        return false;
    }
    probe_request(link, k_close_flash);
    progress.say("Success.");
    // The probe's own blank check; what the read-back finds later is what counts.
    for (std::uint8_t b : {k_probe_request, static_cast<std::uint8_t>(request_code + k_erase_verify), std::uint8_t{0},
                           std::uint8_t{64}, std::uint8_t{0}, std::uint8_t{15}, std::uint8_t{128}})
        link.queue_byte(b);
    // The status of the blank check goes only to the trace; it does not fail the update.
    const auto blank = status_after(link, 0);
    KESTREL_TRACE(concat("Wayfinder erase verify: $", hex_digits(blank.value_or(0xEEEE), 4)));
    return true;
}

bool program_block(Link& link, std::uint8_t request_code, const WayfinderImage& image, std::size_t block) {
    // Each block's flash address moves on by 64 from k_wayfinder_flash_first, so block 2 starts
    // 128 bytes in.
    const std::uint32_t address = k_wayfinder_flash_first + static_cast<std::uint32_t>(block * k_program_block_bytes);
    const std::uint8_t address_bytes[3] = {static_cast<std::uint8_t>(address >> 16),
                                           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    queue_program_header(link, request_code, k_program_block_bytes, address_bytes);
    const auto data = std::span(image).subspan(block * k_program_block_bytes, k_program_block_bytes);
    // 63 bytes are queued, and the 64th is sent as the final byte that draws the status.
    link.queue_bytes(data.first(k_program_block_bytes - 1));
    return status_after(link, data.back()) == 0;
}

bool program_image(Link& link, std::uint8_t request_code, const WayfinderImage& image, UpdateProgress& progress) {
    probe_request(link, k_open_flash);
    // Any block that does not return status 0 stops the programming, after flash is closed.
    for (std::size_t block = 0; block < k_wayfinder_block_bytes / k_program_block_bytes; ++block) {
        if (program_block(link, request_code, image, block)) continue;
        probe_request(link, k_close_flash);
        progress.say("Updating Wayfinder Firmware : ERROR!!!");
        return false;
    }
    probe_request(link, k_close_flash);
    progress.say("Programming MCU Flash ... Success.");
    return true;
}

bool image_reads_back(Link& link, const WayfinderImage& image) {
    // Compares word by word, first byte high, at the updated block's host addresses; a link
    // failure during any read also fails the check.
    for (std::size_t offset = 0; offset < image.size(); offset += 2) {
        const std::uint16_t word = link.READ_CABLE_WORD(static_cast<std::uint16_t>(k_updated_block + offset));
        const std::uint16_t expected = static_cast<std::uint16_t>(image[offset] << 8 | image[offset + 1]);
        if (word != expected || link.failed()) {
            KESTREL_TRACE(concat("Wayfinder verify failed at $", hex_digits(k_updated_block + offset, 4), ": read $",
                                 hex_digits(word, 4), ", programmed $", hex_digits(expected, 4)));
            return false;
        }
    }
    return true;
}

// Key and checksum share the block's last word; flash only clears bits, so
// the key goes first with the checksum byte left blank.
bool program_checksum_word(Link& link, std::uint8_t request_code, std::uint8_t low_byte) {
    // Flash is opened and closed around each write of the word.
    probe_request(link, k_open_flash);
    queue_program_header(link, request_code, 2, k_checksum_flash_address);
    link.queue_byte(k_checksum_key);
    const auto status = status_after(link, low_byte);
    probe_request(link, k_close_flash);
    return status == 0;
}

bool key_and_checksum(Link& link, std::uint8_t request_code, const WayfinderImage& image, UpdateProgress& progress) {
    progress.say("Programming MCU key in flash ... ");
    // The first write puts the key with the low byte at 0xFF, which leaves the checksum bits
    // untouched. The second write repeats the key and clears the low byte's bits down to the
    // checksum.
    if (!program_checksum_word(link, request_code, 0xFF)) {
        progress.say("Failure.");
        return false;
    }
    // Computed over the image less its last word, where the key and the checksum go.
    const std::uint8_t crc = wayfinder_image_crc8(image);
    progress.say(concat(" ($", hex_digits(crc, 2), ") ... Success. "));
    progress.say("Programming MCU checksum to flash ... ");
    if (!program_checksum_word(link, request_code, crc)) {
        progress.say("Failure.");
        return false;
    }
    progress.say("Verifying MCU checksum in flash ... ");
    // Only the low byte is compared; the key in the high byte is not read back.
    if ((link.READ_CABLE_WORD(k_checksum_address) & 0xFF) != crc || link.failed()) {
        progress.say("Failure.");
        return false;
    }
    return true;
}

bool run_update(Link& link, const std::string& file_path, std::uint8_t request_code, WayfinderRecords& read_last,
                UpdateProgress& progress) {
    progress.say("Booting Wayfinder to original firmware (please wait) ... ");
    // The probe is running its factory image before the updated block is erased and rewritten.
    if (!restart_and_identify(link, restart_into_factory_image, progress)) return false;
    // The file is read only after the probe has come back; a missing file ends the update before
    // any erase.
    const auto records = load_records(file_path, read_last, progress);
    if (!records) return false;
    if (!erase_block(link, request_code, progress)) return false;
    // Only a windriver port with a probe whose subtype is not 2 refuses a file that has records
    // outside the flash range; elsewhere such records are simply left out.
    const bool refuse_outside =
        link.port_class() == link::PortClass::windriver && link.port_manager().wayfinder_subtype() != 2;
    const auto image = place_wayfinder_image(*records, refuse_outside);
    if (!image) {
        progress.say("The Update File contains invalid data.");
        return false;
    }
    if (!program_image(link, request_code, *image, progress)) return false;
    if (!image_reads_back(link, *image)) {
        progress.say("Verifying Wayfinder Firmware : ERROR!!!");
        return false;
    }
    if (!key_and_checksum(link, request_code, *image, progress)) return false;
    progress.say("Resetting Wayfinder to updated firmware ... ");
    // Ends by restarting into the new image and identifying it again; the result of that step is
    // the result of the update.
    return restart_and_identify(link, restart_into_updated_image, progress);
}

}  // namespace

std::optional<WayfinderImage> place_wayfinder_image(std::span<const DataRecord> records, bool refuse_outside) {
    WayfinderImage image;
    // Bytes that no record covers stay 0xFF, as erased flash reads.
    image.fill(0xFF);
    const Placement placement = place_records(records, k_wayfinder_flash_first, k_wayfinder_flash_last, image);
    // When outside records are not refused, they are left out of the image.
    if (refuse_outside && placement.outside > 0) return std::nullopt;
    return image;
}

std::uint8_t wayfinder_image_crc8(const WayfinderImage& image) {
    // Leaves out the last two bytes, the word that will hold the key and the checksum.
    return support::crc8(std::span(image).first(image.size() - 2));
}

bool update_wayfinder_probe(Link& link, const std::string& file_path, std::uint8_t request_code,
                            WayfinderRecords& read_last, UpdateProgress& progress) {
    // Every path, whether thrown or returned, ends the progress with exactly one succeed or fail.
    bool done = false;
    try {
        done = run_update(link, file_path, request_code, read_last, progress);
    } catch (const std::exception& error) {
        // The link check raises once the probe stops answering.
        progress.say(concat("Error.", error.what()));
        done = false;
    } catch (...) {
        progress.say("Error.");
        done = false;
    }
    // Restored here as well, because an exception during a restart could leave responses
    // unexpected.
    link.set_response_expected(true);
    if (done) {
        progress.succeed();
    } else {
        progress.fail();
    }
    return done;
}

}  // namespace kestrel::firmware
