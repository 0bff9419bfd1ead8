// SPDX-License-Identifier: MIT
// Restarting the programmer. The reset request gets no answer (the device is
// gone the moment it acts on it), so it is sent without waiting, and the
// connection is then re-established the way the port manager knows for the
// medium in use.
#include <algorithm>

#include "device/command_set.h"
#include "device/interface_requests.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "support/trace_log.h"

namespace kestrel::device::commands {

namespace {

// Kept behind one function so the way back stays the port manager's business.
bool wait_for_programmer_return(link::Link& link, std::uint32_t limit_ms) {
    return link::ports::reopen_after_reset(link, limit_ms);
}

}  // namespace

ResetWaits ResetWaits::real() { return {link::ports::sleep_for_real, wait_for_programmer_return}; }

int reset_programmer(link::Link& link, std::uint32_t delay_ms, const ResetWaits& waits) {
    // A reset is the way out of a failed link, so it starts from a good one.
    link.set_HS_ERROR(link::k_link_good);
    delay_ms = std::max(delay_ms, k_minimum_reset_delay_ms);
    if (!link.carrier().device_open()) return k_reset_ok;

    KESTREL_TRACE("RESETDEVICE Called");
    link.carrier().send_reset_request();

    waits.sleep(delay_ms);
    return waits.wait_for_return(link, k_reset_return_limit_ms) ? k_reset_ok : k_reset_no_return;
}

}  // namespace kestrel::device::commands
