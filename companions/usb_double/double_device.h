// SPDX-License-Identifier: MIT
#pragma once

// One attached simulated device: the descriptor a caller sees in the attach
// callback, and the two bulk pipes. Its address is the device handle the
// caller holds, so it never moves; it outlives its attachment (a handle of a
// detached device answers "device gone" until the driver stops).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_link.h"
#include "wdu.h"

namespace kestrel::usb_double {

inline constexpr DWORD k_pipe_out = 0x02;
inline constexpr DWORD k_pipe_in = 0x81;

class Device {
public:
    Device(std::shared_ptr<SimLink> link, std::uint32_t id, const kx_usb_device_info& info);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint32_t id() const { return id_; }
    WDU_DEVICE* info() { return &device_; }
    bool matches(const WDU_MATCH_TABLE& table) const;

    DWORD set_interface(DWORD interface_number, DWORD alternate);
    DWORD reset_pipe(DWORD pipe);
    DWORD transfer(DWORD pipe, DWORD read, void* buffer, DWORD size, DWORD* done, DWORD timeout_ms);

    // From the reader thread: a reply frame arrived; the device went away.
    void deliver(std::vector<std::uint8_t> frame);
    void mark_gone();
    bool gone() const;

private:
    DWORD write(const void* buffer, DWORD size, DWORD* done);
    DWORD read(void* buffer, DWORD size, DWORD* done, std::chrono::milliseconds timeout);
    void describe(const kx_usb_device_info& info);

    std::shared_ptr<SimLink> link_;
    const std::uint32_t id_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    // Whole reply frames; a read takes bytes from the front one only, the
    // way a bulk read ends at the end of what the device sent.
    std::deque<std::vector<std::uint8_t>> frames_;
    std::size_t taken_ = 0;  // bytes of frames_.front() already read
    bool gone_ = false;

    WDU_DEVICE device_{};
    WDU_CONFIGURATION configuration_{};
    WDU_INTERFACE interface_{};
    WDU_ALTERNATE_SETTING setting_{};
    WDU_ENDPOINT_DESCRIPTOR endpoints_[2]{};
    WDU_PIPE_INFO pipes_[2]{};
};

}  // namespace kestrel::usb_double
