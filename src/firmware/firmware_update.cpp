// SPDX-License-Identifier: MIT
#include "firmware/firmware_update.h"

#include "device/command_set.h"
#include "device/firmware_requests.h"
#include "firmware/kestrel_update.h"
#include "firmware/meridian_update.h"
#include "firmware/section_image.h"
#include "firmware/update_progress.h"
#include "firmware/wayfinder_update.h"
#include "link/identification.h"
#include "link/port_manager.h"

namespace kestrel::firmware {

namespace id = link::identification;
using link::Link;

namespace {

// Probes of these subtypes take the older update requests with the high bit set.
constexpr std::uint8_t k_subtype_request_code = 128;

void no_wait(std::uint32_t) {}

struct UpdateState {
    bool failed_before = false;
    bool update_occurred = false;
    device::firmware_requests::Sleep copy_wait = link::ports::sleep_for_real;
};

UpdateState& update_state() {
    static UpdateState state;
    return state;
}

bool update_mode_applies(Link& link, const id::UpdateRequest& request) {
    return link.kind() == link::LinkKind::kestrel && request.hardware.model_code > 3 && !link.failed();
}

void enter_update_mode(Link& link, const id::UpdateRequest& request) {
    if (update_mode_applies(link, request))
        (void)device::firmware_requests::enter_update_mode(link, static_cast<std::uint8_t>(request.hardware.model_code));
}

std::uint8_t request_code_of(const id::MeridianHardware& hardware) {
    const bool subtype = hardware.wayfinder_subtype >= 1 && hardware.wayfinder_subtype <= 4;
    return hardware.port_class == link::PortClass::windriver && subtype ? k_subtype_request_code : 0;
}

bool run_older_sequence(Link& link, const id::UpdateRequest& request) {
    UpdateProgress progress;
    if (request.update_family == meridian::k_family_wayfinder)
        return update_wayfinder_probe(link, request.file.path, request_code_of(request.hardware), progress);
    return update_kestrel_programmer(link, request.file.path, progress, update_state().copy_wait);
}

// A programmer gets a reset before the second try; a probe is simply tried again.
bool retry_after_reset(Link& link, const id::UpdateRequest& request) {
    if (link.kind() == link::LinkKind::kestrel && !link.failed()) {
        report_progress("Resetting Kestrel, please wait.");
        device::commands::reset_programmer(link, device::commands::k_minimum_reset_delay_ms);
        enter_update_mode(link, request);
    }
    return run_older_sequence(link, request);
}

bool older_path(Link& link, const id::UpdateRequest& request) {
    UpdateState& s = update_state();
    enter_update_mode(link, request);
    bool updated = run_older_sequence(link, request);
    if (!updated) updated = retry_after_reset(link, request);
    if (!updated) {
        link.set_HS_ERROR(link::k_link_failed);
        s.failed_before = true;
    }
    if (update_mode_applies(link, request)) (void)device::firmware_requests::leave_update_mode(link);
    return updated;
}

bool update(Link& link, const id::UpdateRequest& request) {
    UpdateState& s = update_state();
    if (s.failed_before) return false;
    if (!request.meridian_framework) return older_path(link, request);
    const meridian::PathResult result = meridian::run_meridian_path(link, request);
    if (result.failed) s.update_occurred = true;
    return result.updated;
}

}  // namespace

void install_firmware_update(id::Identification& identification) { identification.install_firmware_updater(update); }

bool update_occurred() { return update_state().update_occurred; }
void clear_update_occurred() { update_state().update_occurred = false; }
bool failed_before() { return update_state().failed_before; }

void reset_firmware_update_for_testing(bool wait_for_copies) {
    update_state() = UpdateState{};
    if (!wait_for_copies) update_state().copy_wait = no_wait;
}

}  // namespace kestrel::firmware
