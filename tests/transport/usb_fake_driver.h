// SPDX-License-Identifier: MIT
#pragma once

// An in-process USB driver for the transport's tests: devices that attach
// on a thread of the driver's own when it starts, answer the identity and
// address requests by themselves, and otherwise give back whatever bytes a
// test queued on their IN pipe. Every transfer is recorded.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/usb_driver.h"

namespace kestrel::testing::usb_fake {

using transport::usb::DriverFunctions;

struct Transfer {
    DWORD pipe = 0;
    DWORD size = 0;
    std::vector<std::uint8_t> bytes;  // what went out (OUT pipe only)
};

struct Device {
    bool present = false;
    std::uint16_t vendor = 0x4B58;
    std::uint16_t product = 1;
    std::uint16_t firmware = 0x0100;
    std::uint8_t interface_number = 0;
    std::string identity;                   // the answer to 0x01 0x0B; empty: the device says nothing
    std::array<std::uint8_t, 4> address{};  // the answer to 0x01 0x06
    std::deque<std::uint8_t> in;            // bytes waiting on the IN pipe
    std::vector<Transfer> transfers;
    int failures_to_come = 0;  // the next transfers fail with failure_status
    DWORD failure_status = WDU_STATUS_TRANSFER_FAILED;
    // Internals of the fake.
    std::vector<std::uint8_t> pieces;  // a long frame arriving in 256-byte transfers
    WDU_ALTERNATE_SETTING alternate{};
    WDU_INTERFACE interface{};
    WDU_DEVICE info{};
};

inline constexpr int k_devices = 8;

struct State {
    std::mutex mutex;
    std::array<Device, k_devices> devices;
    WDU_EVENT_TABLE events{};
    WDU_MATCH_TABLE match{};
    std::thread announcer;
    int inits = 0;
    int uninits = 0;
    // How long the driver takes before it announces the devices, and when
    // (steady clock, which all processes share) it was started and announced the last one.
    int announce_delay_ms = 0;
    std::int64_t init_at_us = 0;
    std::int64_t announced_at_us = 0;
};

State& state();
// Forgets every device and count.
void reset();
DriverFunctions functions();
// Gives a standard reply frame for `payload` (0x99 0x66, or 0x88 0xA5 with 1280 bytes).
std::vector<std::uint8_t> standard_reply(const std::vector<std::uint8_t>& payload);
// Plugs device i in or out without telling anyone, as between two driver starts.
void set_present(int i, bool present);
// Runs the detach callback for device i on a thread of the driver's, and waits for it.
void detach(int i);

}  // namespace kestrel::testing::usb_fake
