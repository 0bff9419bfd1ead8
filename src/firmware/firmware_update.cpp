// SPDX-License-Identifier: MIT
#include "firmware/firmware_update.h"

#include "device/command_set.h"
#include "firmware/kestrel_update.h"
#include "firmware/meridian_update.h"
#include "firmware/section_image.h"

namespace kestrel::firmware {

namespace id = link::identification;
using link::Link;

namespace {

// Probes of these subtypes take the older update requests with the high bit set.
constexpr std::uint8_t k_subtype_request_code = 128;

// Update mode applies only to a Kestrel link whose hardware model code exceeds 3 and that has not
// failed. older_path tests this again before leaving update mode, so it leaves only when the test
// still holds.
bool update_mode_applies(Link& link, const id::UpdateRequest& request) {
    return link.kind() == link::LinkKind::kestrel && request.hardware.model_code > 3 && !link.failed();
}

void enter_update_mode(Link& link, const id::UpdateRequest& request) {
    // The request's result is discarded, and the model code is narrowed to eight bits.
    if (update_mode_applies(link, request))
        (void)device::firmware_requests::enter_update_mode(link, static_cast<std::uint8_t>(request.hardware.model_code));
}

// Example: a windriver port with Wayfinder subtype 2 gives 128. Subtype 0 or 5, or any other port
// class, gives 0.
std::uint8_t request_code_of(const id::MeridianHardware& hardware) {
    const bool subtype = hardware.wayfinder_subtype >= 1 && hardware.wayfinder_subtype <= 4;
    return hardware.port_class == link::PortClass::windriver && subtype ? k_subtype_request_code : 0;
}

}  // namespace

void FirmwareUpdates::identify_and_update(Link& link) {
    id::Identification& identification = id::identification_of(link);
    if (!identification.identify(link)) return;
    for (const std::string& folder : identification.firmware_folders()) {
        // Once identification records an update as done, the remaining folders are skipped.
        if (identification.update_done()) break;
        const auto request = identification.check_folder(link, folder);
        if (!request) continue;
        bool updated = false;
        try {
            updated = update(link, *request);
        } catch (...) {
            identification.finish_update(false);
            throw;
        }
        identification.finish_update(updated);
    }
    // The bootloader check runs even when no folder produced an update.
    identification.check_bootloader(link);
}

bool FirmwareUpdates::run_older_sequence(Link& link, const id::UpdateRequest& request) {
    UpdateProgress progress(progress_);
    // A Wayfinder probe takes the probe sequence with its request code. Everything else takes the
    // Kestrel programmer sequence with the injected copy wait.
    if (request.update_family == meridian::k_family_wayfinder)
        return update_wayfinder_probe(link, request.file.path, request_code_of(request.hardware), wayfinder_records_,
                                      progress);
    return update_kestrel_programmer(link, request.file.path, progress, copy_wait_);
}

// A programmer gets a reset before the second try; a probe is simply tried again.
bool FirmwareUpdates::retry_after_reset(Link& link, const id::UpdateRequest& request) {
    // Only a live Kestrel link is reset and put back in update mode. Any other link is retried as
    // is.
    if (link.kind() == link::LinkKind::kestrel && !link.failed()) {
        progress_.report("Resetting Kestrel, please wait.");
        device::commands::reset_programmer(link, device::commands::k_minimum_reset_delay_ms);
        enter_update_mode(link, request);
    }
    return run_older_sequence(link, request);
}

bool FirmwareUpdates::older_path(Link& link, const id::UpdateRequest& request) {
    enter_update_mode(link, request);
    bool updated = run_older_sequence(link, request);
    if (!updated) updated = retry_after_reset(link, request);
    // After both attempts fail, the link is marked failed and failed_before_ makes every later
    // update() return false at once.
    if (!updated) {
        link.set_HS_ERROR(link::k_link_failed);
        failed_before_ = true;
    }
    if (update_mode_applies(link, request)) (void)device::firmware_requests::leave_update_mode(link);
    return updated;
}

bool FirmwareUpdates::update(Link& link, const id::UpdateRequest& request) {
    if (failed_before_) return false;
    if (!request.meridian_framework) return older_path(link, request);
    const meridian::PathResult result = meridian::run_meridian_path(link, request, progress_);
    // A failed Meridian path raises update_occurred_ for the connect export. The returned value
    // comes only from result.updated.
    if (result.failed) update_occurred_ = true;
    return result.updated;
}

}  // namespace kestrel::firmware
