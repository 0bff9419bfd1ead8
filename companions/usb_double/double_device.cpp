// SPDX-License-Identifier: MIT
#include "double_device.h"

#include <algorithm>
#include <cstring>

namespace kestrel::usb_double {

namespace {

constexpr std::uint16_t k_bulk_packet = 512;
constexpr DWORD k_pipe_type_bulk = 2;
constexpr DWORD k_direction_in = 1;
constexpr DWORD k_direction_out = 2;

}  // namespace

// The simulator id stays in id_ and goes into every OUT message, and describe fills in the
// descriptors a caller reads through info().
Device::Device(std::shared_ptr<SimLink> link, std::uint32_t id, const kx_usb_device_info& info)
    : link_(std::move(link)), id_(id) {
    describe(info);
}

// A full-speed vendor-class device with one configuration, one interface and
// its two bulk pipes: enough for a caller that walks the structure.
void Device::describe(const kx_usb_device_info& info) {
    device_.Descriptor = WDU_DEVICE_DESCRIPTOR{18, 1, 0x0200, 0xFF, 0, 0, 64, info.vendor, info.product,
                                               info.firmware, 1, 2, 3, 1};
    device_.Pipe0 = WDU_PIPE_INFO{0, 64, 0, 3, 0};
    const DWORD numbers[2] = {k_pipe_out, k_pipe_in};
    const DWORD directions[2] = {k_direction_out, k_direction_in};
    for (int i = 0; i < 2; ++i) {
        endpoints_[i] = WDU_ENDPOINT_DESCRIPTOR{7, 5, static_cast<std::uint8_t>(numbers[i]), 2, k_bulk_packet, 0};
        pipes_[i] = WDU_PIPE_INFO{numbers[i], k_bulk_packet, k_pipe_type_bulk, directions[i], 0};
    }
    setting_.Descriptor = WDU_INTERFACE_DESCRIPTOR{9, 4, info.interface_number, 0, 2, 0xFF, 0, 0, 0};
    setting_.pEndpointDescriptors = endpoints_;
    setting_.pPipes = pipes_;
    interface_ = WDU_INTERFACE{&setting_, 1, &setting_};
    configuration_.Descriptor = WDU_CONFIGURATION_DESCRIPTOR{9, 2, 32, 1, 1, 0, 0x80, 50};
    configuration_.dwNumInterfaces = 1;
    configuration_.pInterfaces = &interface_;
    device_.pConfigs = &configuration_;
    device_.pActiveConfig = &configuration_;
    device_.pActiveInterface[0] = &interface_;
}

// A zero vendor or product id in the table matches any value. A table of {0, 0} therefore matches
// every device, and {vendor, 0} matches every product of that vendor.
bool Device::matches(const WDU_MATCH_TABLE& table) const {
    const auto& descriptor = device_.Descriptor;
    return (table.wVendorId == 0 || table.wVendorId == descriptor.idVendor) &&
           (table.wProductId == 0 || table.wProductId == descriptor.idProduct);
}

// Only the single interface number taken from the device info, with alternate setting 0, is
// accepted.
DWORD Device::set_interface(DWORD interface_number, DWORD alternate) {
    if (gone()) return WDU_STATUS_DEVICE_GONE;
    if (interface_number != setting_.Descriptor.bInterfaceNumber || alternate != 0)
        return WDU_STATUS_INVALID_PARAMETER;
    return WDU_STATUS_SUCCESS;
}

DWORD Device::reset_pipe(DWORD pipe) {
    if (gone()) return WDU_STATUS_DEVICE_GONE;
    return pipe == k_pipe_out || pipe == k_pipe_in ? WDU_STATUS_SUCCESS : WDU_STATUS_INVALID_PARAMETER;
}

// done is cleared before any check, so it reads 0 on every failure. A null buffer is allowed only
// with size 0. The OUT pipe only writes and the IN pipe only reads; any other pairing of pipe and
// direction is rejected.
DWORD Device::transfer(DWORD pipe, DWORD read, void* buffer, DWORD size, DWORD* done, DWORD timeout_ms) {
    if (done) *done = 0;
    if (!buffer && size > 0) return WDU_STATUS_INVALID_PARAMETER;
    if (pipe == k_pipe_out && !read) return write(buffer, size, done);
    if (pipe == k_pipe_in && read) return this->read(buffer, size, done, std::chrono::milliseconds(timeout_ms));
    return WDU_STATUS_INVALID_PARAMETER;
}

// A write larger than KX_USB_MAX_BODY fails before anything is sent, so 16385 bytes gets
// WDU_STATUS_OVERFLOW. Otherwise the whole buffer goes as one KX_USB_OUT message. A driver without
// a link fails every write.
DWORD Device::write(const void* buffer, DWORD size, DWORD* done) {
    if (gone()) return WDU_STATUS_DEVICE_GONE;
    if (size > KX_USB_MAX_BODY) return WDU_STATUS_OVERFLOW;
    const std::span bytes(static_cast<const std::uint8_t*>(buffer), size);
    if (!link_ || !link_->send(KX_USB_OUT, id_, bytes)) return WDU_STATUS_TRANSFER_FAILED;
    if (done) *done = size;
    return WDU_STATUS_SUCCESS;
}

// A time-out of 0 only takes what is already there: the double never waits
// without an end.
DWORD Device::read(void* buffer, DWORD size, DWORD* done, std::chrono::milliseconds timeout) {
    // A gone device answers WDU_STATUS_DEVICE_GONE even if frames were queued. A read never spans
    // two frames: with a 100-byte frame, a 64-byte read copies 64 and sets taken_ to 64, and the
    // next read copies 36 and pops the frame. A read of size 0 returns success with 0 bytes and
    // leaves the frame in place.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return gone_ || !frames_.empty(); });
    if (gone_) return WDU_STATUS_DEVICE_GONE;
    if (frames_.empty()) return WDU_STATUS_TIMEOUT_EXPIRED;
    const std::vector<std::uint8_t>& front = frames_.front();
    const std::size_t count = std::min<std::size_t>(size, front.size() - taken_);
    if (count > 0) std::memcpy(buffer, front.data() + taken_, count);
    taken_ += count;
    if (taken_ == front.size()) {
        frames_.pop_front();
        taken_ = 0;
    }
    if (done) *done = static_cast<DWORD>(count);
    return WDU_STATUS_SUCCESS;
}

// Empty frames are dropped, so the front frame always has unread bytes and read never hands out a
// zero-length frame. Frames reaching a gone device are discarded. The notify happens after the
// lock is released.
void Device::deliver(std::vector<std::uint8_t> frame) {
    if (frame.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        frames_.push_back(std::move(frame));
    }
    arrived_.notify_all();
}

// Queued frames are thrown away and every waiting read wakes to return WDU_STATUS_DEVICE_GONE.
// Nothing in this class sets gone_ back to false.
void Device::mark_gone() {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        frames_.clear();
        taken_ = 0;
    }
    arrived_.notify_all();
}

bool Device::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

}  // namespace kestrel::usb_double
