// SPDX-License-Identifier: MIT
#include "device.h"

#include <climits>

#include "status.h"

namespace kxusb {

// Takes a reference of its own on libusb's device, dropped in retire.
Device::Device(libusb_device* usb) : usb_(libusb_ref_device(usb)) {}

Device::~Device() { retire(); }

// Closes first, so the handle goes before the device reference does. Once usb_ is null, open
// answers NO_DEVICE, and a second retire from the destructor does nothing.
void Device::retire() {
    close();
    std::unique_lock lock(handle_mutex_);
    if (usb_) libusb_unref_device(usb_);
    usb_ = nullptr;
}

int Device::open() {
    std::unique_lock lock(handle_mutex_);
    // Opening again while already open succeeds without doing anything.
    if (handle_) return LIBUSB_SUCCESS;
    if (!usb_) return LIBUSB_ERROR_NO_DEVICE;
    const int result = libusb_open(usb_, &handle_);
    if (result != LIBUSB_SUCCESS) {
        handle_ = nullptr;
        return result;
    }
    // A kernel driver bound to our interface (none should be) is set aside while we hold it.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    return LIBUSB_SUCCESS;
}

void Device::close() {
    std::unique_lock lock(handle_mutex_);
    // Cleared even when nothing is open.
    controlled_ = false;
    if (!handle_) return;
    // The exclusive handle lock waits for any with_handle call holding the shared one, so no
    // transfer is still using the handle when interfaces are released and it is closed.
    std::lock_guard claims(claim_mutex_);
    for (std::size_t i = 0; i < claimed_.size(); ++i)
        if (claimed_[i]) libusb_release_interface(handle_, static_cast<int>(i));
    claimed_.reset();
    libusb_close(handle_);
    handle_ = nullptr;
}

template <typename Call>
DWORD Device::with_handle(Call call) {
    // gone_ is checked both before and after locking. A present device with no handle answers
    // access denied.
    if (gone_) return WDU_STATUS_DEVICE_GONE;
    std::shared_lock lock(handle_mutex_);
    if (!handle_) return gone_ ? WDU_STATUS_DEVICE_GONE : WDU_STATUS_ACCESS_DENIED;
    return call(handle_);
}

// Called only from inside with_handle, so handle_ is open. A repeat claim returns success without
// calling libusb.
int Device::claim(int interface_number) {
    std::lock_guard claims(claim_mutex_);
    if (claimed_[interface_number]) return LIBUSB_SUCCESS;
    const int result = libusb_claim_interface(handle_, interface_number);
    if (result == LIBUSB_SUCCESS) claimed_[interface_number] = true;
    return result;
}

DWORD Device::take_control() {
    const DWORD status = with_handle([&](libusb_device_handle*) {
        bool any = false;
        {
            std::lock_guard claims(claim_mutex_);
            any = claimed_.any();
        }
        // With nothing claimed yet, the first active interface from the descriptor tree is
        // claimed; an earlier set_interface claim is kept as it is.
        const int first = info_.tree()->pActiveInterface[0]->pActiveAltSetting->Descriptor.bInterfaceNumber;
        return status_from_libusb(any ? LIBUSB_SUCCESS : claim(first));
    });
    // controlled_ becomes true only on success.
    controlled_ = status == WDU_STATUS_SUCCESS;
    return status;
}

DWORD Device::set_interface(DWORD interface_number, DWORD alternate) {
    // The range check keeps the number within the 256-bit claim set and within libusb's byte-sized
    // values.
    if (interface_number > UCHAR_MAX || alternate > UCHAR_MAX) return WDU_STATUS_INVALID_PARAMETER;
    return with_handle([&](libusb_device_handle* handle) {
        const int number = static_cast<int>(interface_number);
        int result = claim(number);
        if (result == LIBUSB_SUCCESS) result = libusb_set_interface_alt_setting(handle, number, static_cast<int>(alternate));
        return status_from_libusb(result);
    });
}

DWORD Device::reset_pipe(DWORD pipe) {
    // The low nibble is the endpoint number, and 0 (the control endpoint) is refused: 0x81 passes,
    // 0x80 does not.
    if (pipe > UCHAR_MAX || (pipe & 0x0Fu) == 0) return WDU_STATUS_INVALID_PARAMETER;
    return with_handle([&](libusb_device_handle* handle) {
        return status_from_libusb(libusb_clear_halt(handle, static_cast<unsigned char>(pipe)));
    });
}

DWORD Device::transfer_bulk(DWORD pipe, bool read, void* buffer, DWORD size, DWORD* done, DWORD timeout_ms) {
    // done is zeroed first, so every early return reports 0 bytes.
    if (done) *done = 0;
    if (pipe > UCHAR_MAX || (pipe & 0x0Fu) == 0 || size > INT_MAX || (!buffer && size > 0))
        return WDU_STATUS_INVALID_PARAMETER;
    // The read flag decides the direction, whatever the pipe number says.
    const auto endpoint = static_cast<unsigned char>((pipe & 0x0Fu) | (read ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT));
    return with_handle([&](libusb_device_handle* handle) {
        int transferred = 0;
        const int result = libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(buffer),
                                                static_cast<int>(size), &transferred, timeout_ms);
        // Set even on failure or time-out, so a partial transfer's count reaches the caller.
        if (done) *done = static_cast<DWORD>(transferred);
        return status_from_libusb(result);
    });
}

}  // namespace kxusb
