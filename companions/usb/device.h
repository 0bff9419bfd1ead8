// SPDX-License-Identifier: MIT
#pragma once

#include <libusb.h>

#include <atomic>
#include <bitset>
#include <mutex>
#include <shared_mutex>

#include "device_info.h"
#include "wdu.h"

namespace kxusb {

// One matching device as the caller knows it: its address is the handle the
// callbacks give out and the other calls take. The object outlives the
// device's presence (it stays registered until the driver stops), so a
// handle kept after a detach finds a gone device, never freed memory.
class Device {
public:
    explicit Device(libusb_device* usb);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Dispatch thread only: nothing else changes it while that thread runs.
    libusb_device* usb() const { return usb_; }
    DeviceInfo& info() { return info_; }

    // Opens the device for the attach callback's exchange; a libusb result.
    int open();
    // The attach callback said yes: the interface it selected (or the first
    // one) stays claimed. Otherwise the device is let go.
    DWORD take_control();
    bool controlled() const { return controlled_; }
    // Releases every claimed interface and closes the device; waits for
    // transfers still running on it.
    void close();
    // Closes and lets go of libusb's device, so that a caller's thread still
    // holding this object makes no libusb call after the context has ended.
    void retire();
    void mark_gone() { gone_ = true; }

    DWORD set_interface(DWORD interface_number, DWORD alternate);
    DWORD reset_pipe(DWORD pipe);
    DWORD transfer_bulk(DWORD pipe, bool read, void* buffer, DWORD size, DWORD* done, DWORD timeout_ms);

private:
    // Runs with the open handle under the shared lock, or answers why there is none.
    template <typename Call>
    DWORD with_handle(Call call);
    int claim(int interface_number);

    libusb_device* usb_;
    DeviceInfo info_;
    // Calls share it while they use the handle; close takes it alone.
    std::shared_mutex handle_mutex_;
    libusb_device_handle* handle_ = nullptr;
    std::mutex claim_mutex_;
    std::bitset<256> claimed_;
    std::atomic<bool> gone_{false};
    std::atomic<bool> controlled_{false};
};

}  // namespace kxusb
