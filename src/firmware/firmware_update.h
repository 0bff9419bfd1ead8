// SPDX-License-Identifier: MIT
#pragma once

// The firmware layer's part of the library: identification of a freshly
// connected interface with the firmware search the connect asks for, and the
// update identification reports as due: the Meridian framework path of
// current hardware, or the older sequence (tried a second time after a
// reset, then given up on for the rest of the library's life). Used under
// the API lock.

#include "device/firmware_requests.h"
#include "firmware/update_progress.h"
#include "firmware/wayfinder_update.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"

namespace kestrel::firmware {

class FirmwareUpdates {
public:
    // `copy_wait` makes the programmer's copy time of the older sequence.
    explicit FirmwareUpdates(device::firmware_requests::Sleep copy_wait = link::ports::sleep_for_real)
        : copy_wait_(copy_wait) {}
    FirmwareUpdates(const FirmwareUpdates&) = delete;
    FirmwareUpdates& operator=(const FirmwareUpdates&) = delete;

    // Where every update's texts go.
    ProgressChannel& progress() { return progress_; }

    // Identifies the interface on `link` and, when the identification
    // announced it, searches the firmware folders and runs each update that
    // is due until one succeeds.
    void identify_and_update(link::Link& link);
    // One update identification reported; true when it succeeded.
    bool update(link::Link& link, const link::identification::UpdateRequest& request);

    // A section update failed part-way during the last connect (the connect
    // export reports it and clears it).
    bool update_occurred() const { return update_occurred_; }
    void clear_update_occurred() { update_occurred_ = false; }
    // The older sequence failed twice; no further update is tried.
    bool failed_before() const { return failed_before_; }

private:
    bool older_path(link::Link& link, const link::identification::UpdateRequest& request);
    bool run_older_sequence(link::Link& link, const link::identification::UpdateRequest& request);
    bool retry_after_reset(link::Link& link, const link::identification::UpdateRequest& request);

    ProgressChannel progress_;
    WayfinderRecords wayfinder_records_;
    device::firmware_requests::Sleep copy_wait_;
    bool failed_before_ = false;
    bool update_occurred_ = false;
};

}  // namespace kestrel::firmware
