// SPDX-License-Identifier: MIT
// Restarting the programmer. The reset request gets no answer (the device is
// gone the moment it acts on it), so it is sent without waiting, and the
// connection is then re-established the way the port manager knows for the
// medium in use.
#include <algorithm>

#include "device/command_set.h"
#include "device/dispatcher.h"
#include "device/interface_requests.h"
#include "link/link_status.h"
#include "link/port_manager.h"
#include "platform/monotonic_clock.h"
#include "support/microsecond_clock.h"
#include "support/trace_log.h"
#include "transport/serial_transport.h"

namespace kestrel::device::commands {

namespace {

// How long the modem-line pulse lasts that also resets a serially attached programmer.
constexpr std::int32_t k_line_pulse_us = 1000;
// The reset request is a few bytes; a line that has not sent them by then never will.
constexpr std::uint64_t k_output_drain_limit_us = 2'000'000;

void real_sleep(std::uint32_t milliseconds) { platform::sleep_milliseconds(milliseconds); }

// Kept behind one function so the way back stays the port manager's business.
bool wait_for_programmer_return(std::uint32_t limit_ms) { return link::ports::reopen_after_reset(limit_ms); }

ResetSleep g_sleep = real_sleep;
ResetReturnWait g_wait_for_return = wait_for_programmer_return;

void pulse_serial_lines() {
    transport::serial::set_rts(true);
    transport::serial::set_dtr(true);
    support::delay_in_microseconds_no_async(k_line_pulse_us);
    transport::serial::set_rts(false);
    transport::serial::set_dtr(false);
    const std::uint64_t start = support::microsecond_clock();
    while (!transport::serial::output_drained() && support::microsecond_clock() - start < k_output_drain_limit_us) {
    }
}

}  // namespace

void use_reset_waits_for_testing(ResetSleep sleep, ResetReturnWait wait_for_return) {
    g_sleep = sleep ? sleep : real_sleep;
    g_wait_for_return = wait_for_return ? wait_for_return : wait_for_programmer_return;
}

int reset_programmer(std::uint32_t delay_ms) {
    // A reset is the way out of a failed link, so it starts from a good one.
    link::set_HS_ERROR(link::k_link_good);
    delay_ms = std::max(delay_ms, k_minimum_reset_delay_ms);
    if (!dispatcher::device_open()) return k_reset_ok;

    if (support::trace::on()) support::trace::write_line("RESETDEVICE Called");
    const std::uint8_t request[] = {request_code::k_reset};
    dispatcher::send_only(request, dispatcher::k_channel_interface_status);
    if (dispatcher::comms_mode() == dispatcher::CommsMode::serial) pulse_serial_lines();

    g_sleep(delay_ms);
    return g_wait_for_return(k_reset_return_limit_ms) ? k_reset_ok : k_reset_no_return;
}

}  // namespace kestrel::device::commands
