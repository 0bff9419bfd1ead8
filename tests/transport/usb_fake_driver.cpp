// SPDX-License-Identifier: MIT
#include "usb_fake_driver.h"

#include <algorithm>
#include <chrono>

namespace kestrel::testing::usb_fake {

namespace {

// Microseconds on the steady clock, the clock behind both init_at_us and announced_at_us, so a
// start and its announcement can be ordered against another process's.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The handle the fake gives out for a device is that Device's own address in state().devices, so a
// handle maps back by comparing pointers; any other value gives nullptr, which each caller turns
// into an error status.
Device* device_of(void* handle) {
    for (Device& d : state().devices)
        if (&d == handle) return &d;
    return nullptr;
}

// The payload of a host frame as a device reads it: standard frames carry
// the length in bytes 2-3, meridian frames in bytes 12-15.
std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t>& frame) {
    // A frame counts as meridian only with a full 32-byte header and 0xA1 first; its big-endian
    // 32-bit length is clipped to what follows the header, so a 40-byte frame claiming 100 bytes
    // gives 8.
    if (frame.size() >= 32 && frame[0] == 0xA1) {
        const std::size_t n = (std::size_t{frame[12]} << 24) | (std::size_t{frame[13]} << 16) |
                              (std::size_t{frame[14]} << 8) | frame[15];
        return {frame.begin() + 32, frame.begin() + 32 + static_cast<std::ptrdiff_t>(std::min(n, frame.size() - 32))};
    }
    // Fewer than 4 bytes carry no payload; a 256-byte frame whose bytes 2-3 say 0x01 0x2C (300)
    // gives only the 252 bytes it holds.
    if (frame.size() < 4) return {};
    const std::size_t n = std::min<std::size_t>((std::size_t{frame[2]} << 8) | frame[3], frame.size() - 4);
    return {frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(n)};
}

// Only the two exact two-byte requests get an answer, and only from a device with a non-empty
// identity, so an empty identity silences the address request too. The reply is appended after
// whatever a test already queued on the IN pipe, and any other payload adds nothing.
void answer(Device& d, const std::vector<std::uint8_t>& frame) {
    const std::vector<std::uint8_t> payload = payload_of(frame);
    std::vector<std::uint8_t> reply;
    if (payload == std::vector<std::uint8_t>{0x01, 0x0B} && !d.identity.empty()) {
        reply = standard_reply(std::vector<std::uint8_t>(d.identity.begin(), d.identity.end()));
    } else if (payload == std::vector<std::uint8_t>{0x01, 0x06} && !d.identity.empty()) {
        reply = standard_reply(std::vector<std::uint8_t>(d.address.begin(), d.address.end()));
    }
    d.in.insert(d.in.end(), reply.begin(), reply.end());
}

// Only the vendor is compared with the match table; product, firmware and interface play no part
// in whether a device is announced.
bool matches(const Device& d) {
    const WDU_MATCH_TABLE& m = state().match;
    return d.present && d.vendor == m.wVendorId;
}

// Accepts exactly one match table and keeps copies of the match and event tables in the shared
// State. It returns before any device attaches: the attach callbacks come later from the announcer
// thread, after announce_delay_ms, for each present device of the matching vendor in array order.
DWORD fake_init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char*, DWORD) {
    State& s = state();
    if (count != 1 || !tables || !events) return WDU_STATUS_INVALID_PARAMETER;
    ++s.inits;
    s.init_at_us = now_us();
    s.match = *tables;
    s.events = *events;
    *driver = &s;
    s.announcer = std::thread([&s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.announce_delay_ms));
        for (Device& d : s.devices) {
            {
                // The lock covers only the match check, so the attach callback runs without
                // s.mutex held; a callback that makes transfers, which take that mutex, does not
                // block on it.
                std::lock_guard lock(s.mutex);
                if (!matches(d)) continue;
            }
            // The descriptor chain the callback sees is rebuilt on each start from the device's
            // current fields, with info pointing at interface and interface at alternate, all
            // inside the Device.
            d.alternate.Descriptor.bInterfaceNumber = d.interface_number;
            d.interface.pActiveAltSetting = &d.alternate;
            d.info = WDU_DEVICE{};
            d.info.Descriptor.idVendor = d.vendor;
            d.info.Descriptor.idProduct = d.product;
            d.info.Descriptor.bcdDevice = d.firmware;
            d.info.pActiveInterface[0] = &d.interface;
            // Taken before the callback: an accepted attach lies wholly inside the driver start.
            s.announced_at_us = now_us();
            s.events.attach(&d, &d.info, s.events.user);
        }
    });
    return 0;
}

// Joining the announcer means no attach callback can still be running once the driver is stopped.
void fake_uninit(void*) {
    State& s = state();
    if (s.announcer.joinable()) s.announcer.join();
    ++s.uninits;
}

// Succeeds only for a present device asked for the very interface number it was given; a request
// for any other number fails.
DWORD fake_set_interface(void* handle, DWORD interface_number, DWORD) {
    const Device* d = device_of(handle);
    return d && d->present && d->interface_number == interface_number ? 0 : WDU_STATUS_INVALID_PARAMETER;
}

DWORD fake_reset_pipe(void* handle, DWORD) {
    const Device* d = device_of(handle);
    return d && d->present ? 0 : WDU_STATUS_DEVICE_GONE;
}

// The announcer and detach() change devices from other threads, so the whole transfer runs under
// s.mutex.
DWORD fake_transfer(void* handle, DWORD pipe, DWORD read, DWORD, void* buffer, DWORD size, DWORD* done, DWORD) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(handle);
    *done = 0;
    // A missing or gone device fails before anything is recorded, so its transfers stay empty.
    if (!d || !d->present) return WDU_STATUS_DEVICE_GONE;
    Transfer record{pipe, size, {}};
    // Each injected failure uses up one transfer in either direction, is recorded without bytes
    // and moves no data; failures_to_come of 3 fails the next three transfers and lets the fourth
    // through.
    if (d->failures_to_come > 0) {
        --d->failures_to_come;
        d->transfers.push_back(record);
        return d->failure_status;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (!read) {
        record.bytes.assign(bytes, bytes + size);
        d->transfers.push_back(record);
        *done = size;
        // A frame sent in pieces is answered when its last piece arrives.
        std::vector<std::uint8_t>& pieces = d->pieces;
        pieces.insert(pieces.end(), bytes, bytes + size);
        // A frame starting 0xBB or 0xBC sent as five 256-byte transfers is held until the fifth
        // brings it to 1280 bytes and is then answered once; a frame with any other first byte is
        // answered after each transfer.
        const bool long_marker = pieces[0] == 0xBB || pieces[0] == 0xBC;
        if (!long_marker || pieces.size() >= 1280 || pieces[0] == 0xA1) {
            answer(*d, pieces);
            pieces.clear();
        }
        return 0;
    }
    d->transfers.push_back(record);
    // An empty IN pipe answers like a read that waited out its time, which is what ends the drain
    // in OlderProgrammerFirmwareIsDrainedBeforeItIsAsked.
    if (d->in.empty()) return WDU_STATUS_TIMEOUT_EXPIRED;
    // Gives at most size bytes and leaves the rest queued: a 1280-byte reply read as 256 then 1024
    // comes out whole, while 100 queued bytes read with 256 give done = 100.
    const std::size_t n = std::min<std::size_t>(size, d->in.size());
    std::copy_n(d->in.begin(), n, bytes);
    d->in.erase(d->in.begin(), d->in.begin() + static_cast<std::ptrdiff_t>(n));
    *done = static_cast<DWORD>(n);
    return 0;
}

// Only WDU_STATUS_TRANSFER_FAILED has its own text; every other status gets the same generic one.
const char* fake_status_text(DWORD status) {
    return status == WDU_STATUS_TRANSFER_FAILED ? "Transfer failed" : "Some status";
}

}  // namespace

// One State per process, built on first use; after fork each process works on its own copy.
State& state() {
    static State s;
    return s;
}

// The announcer is joined before the devices are cleared because that thread walks the array;
// events, match and the mutex are left untouched.
void reset() {
    State& s = state();
    if (s.announcer.joinable()) s.announcer.join();
    for (Device& d : s.devices) d = Device{};
    s.inits = 0;
    s.uninits = 0;
    s.announce_delay_ms = 0;
    s.init_at_us = 0;
    s.announced_at_us = 0;
}

DriverFunctions functions() {
    return {fake_init, fake_uninit, fake_set_interface, fake_reset_pipe, fake_transfer, fake_status_text};
}

// Five bytes give a 256-byte frame 0x99 0x66 0x00 0x05, then the payload and zeros; 1000 bytes
// give a 1280-byte frame 0x88 0xA5 0x03 0xE8. Bytes 2-3 hold the full payload size even past 1276,
// while the copy stops at the frame's end.
std::vector<std::uint8_t> standard_reply(const std::vector<std::uint8_t>& payload) {
    const bool long_reply = payload.size() > 252;
    std::vector<std::uint8_t> frame(long_reply ? 1280 : 256, 0);
    frame[0] = long_reply ? 0x88 : 0x99;
    frame[1] = long_reply ? 0xA5 : 0x66;
    frame[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(payload.size());
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), frame.size() - 4), frame.begin() + 4);
    return frame;
}

// Runs under the mutex so a transfer in flight sees either the old or the new state; no callback
// runs, and only the announcer of a later start acts on the change.
void set_present(int i, bool present) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.devices[static_cast<std::size_t>(i)].present = present;
}

// present is cleared under the lock first, so every transfer from then on fails with
// WDU_STATUS_DEVICE_GONE; the callback then runs off the lock on a fresh thread, and the join
// makes detach() return only after it has finished.
void detach(int i) {
    State& s = state();
    Device* d = &s.devices[static_cast<std::size_t>(i)];
    std::thread([&s, d] {
        {
            std::lock_guard lock(s.mutex);
            d->present = false;
        }
        s.events.detach(d, s.events.user);
    }).join();
}

}  // namespace kestrel::testing::usb_fake
