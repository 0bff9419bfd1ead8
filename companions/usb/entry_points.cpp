// SPDX-License-Identifier: MIT
// The USB driver companion (libKXUSBMGR2.so): the driver interface calls the
// SDK's USB transport makes, over libusb-1.0.
//
// Our choices, which the transport relies on:
// - WDU_Init starts a libusb context with an event thread and a dispatch
//   thread of its own. Hot-plug (libusb's, on Linux always there) reports
//   arrivals and departures; where libusb has none, the device list is read
//   at start and compared every 500 ms.
// - The attach callback runs on the dispatch thread for every device that
//   fits a match table entry (0 in a field means any), with the device open;
//   it may select the interface, reset pipes and transfer. Answering TRUE
//   keeps the selected interface (or the first one) claimed for this
//   process; FALSE closes the device again. Only devices answered TRUE get
//   the detach callback.
// - Device handles are our per-device objects. They stay valid (answering
//   WDU_STATUS_DEVICE_GONE once detached) until WDU_Uninit; any other
//   pointer is refused with WDU_STATUS_INVALID_PARAMETER.
// - A transfer's time-out of 0 waits without limit, as libusb does.
// - WDU_Uninit waits for a running callback, then closes everything. Called
//   from inside a callback it does nothing, since it would wait for itself.
//
// Nothing is thrown across the boundary.
// First, so that the declarations that give the entry points their default visibility are the ones seen.
#pragma GCC visibility push(default)
#include "wdu.h"
#pragma GCC visibility pop

#include <new>
#include <vector>

#include "device.h"
#include "driver.h"
#include "registry.h"
#include "status.h"

using namespace kxusb;

namespace {

// More entries than any caller needs; it bounds what a bad count can make us read.
constexpr DWORD k_max_tables = 1024;

template <typename Call>
DWORD on_device(void* handle, Call call) {
    try {
        const std::shared_ptr<Device> device = registry::find_device(handle);
        return device ? call(*device) : WDU_STATUS_INVALID_PARAMETER;
    } catch (...) {
        return WDU_STATUS_NO_RESOURCES;
    }
}

}  // namespace

extern "C" {

DWORD WDU_Init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char*, DWORD) {
    if (!driver) return WDU_STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    if ((count > 0 && !tables) || count > k_max_tables) return WDU_STATUS_INVALID_PARAMETER;
    try {
        auto started = std::make_unique<Driver>(std::vector<WDU_MATCH_TABLE>(tables, tables + count), events);
        const DWORD status = started->start();
        if (status != WDU_STATUS_SUCCESS) return status;
        registry::add_driver(started.get());
        *driver = started.release();
        return WDU_STATUS_SUCCESS;
    } catch (...) {
        return WDU_STATUS_NO_RESOURCES;
    }
}

void WDU_Uninit(void* driver) {
    Driver* own = registry::take_driver(driver);
    if (!own) return;
    if (own->on_dispatch_thread()) {
        registry::add_driver(own);
        return;
    }
    delete own;
}

DWORD WDU_SetInterface(void* device, DWORD interface_number, DWORD alternate) {
    return on_device(device, [&](Device& d) { return d.set_interface(interface_number, alternate); });
}

DWORD WDU_ResetPipe(void* device, DWORD pipe) {
    return on_device(device, [&](Device& d) { return d.reset_pipe(pipe); });
}

DWORD WDU_TransferBulk(void* device, DWORD pipe, DWORD read, DWORD, void* buffer, DWORD size, DWORD* done,
                       DWORD timeout_ms) {
    if (done) *done = 0;
    return on_device(device, [&](Device& d) { return d.transfer_bulk(pipe, read != 0, buffer, size, done, timeout_ms); });
}

const char* Stat2Str(DWORD status) { return status_text(status); }

}  // extern "C"
