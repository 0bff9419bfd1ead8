// SPDX-License-Identifier: MIT
// The exported driver functions. Every one checks what the caller hands in
// (a handle of a stopped driver or a gone device answers a status) and lets
// no exception cross into C.

#include <cstdlib>
#include <new>

// Before anything else includes it: the first declaration decides what is exported.
#pragma GCC visibility push(default)
#include "wdu.h"
#pragma GCC visibility pop

#include "double_driver.h"
#include "usb_double_protocol.h"

using kestrel::usb_double::Driver;
using kestrel::usb_double::find_device;

extern "C" {

DWORD WDU_Init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char*, DWORD) {
    if (!driver || !events || (count > 0 && !tables)) return WDU_STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    try {
        const char* path = std::getenv(KX_USB_SOCKET_VARIABLE);
        auto link = kestrel::usb_double::SimLink::connect(path ? path : "");
        auto started = std::make_unique<Driver>(std::move(link), std::vector<WDU_MATCH_TABLE>(tables, tables + count),
                                                *events);
        started->start();
        kestrel::usb_double::register_driver(started.get());
        *driver = started.release();
        return WDU_STATUS_SUCCESS;
    } catch (...) {
        return WDU_STATUS_NO_RESOURCES;
    }
}

// Ignored from inside one of the driver's own callbacks: stopping joins the
// thread that runs them.
void WDU_Uninit(void* driver) {
    auto* started = static_cast<Driver*>(driver);
    if (started && kestrel::usb_double::take_driver(started))
        delete started;
}

DWORD WDU_SetInterface(void* device, DWORD interface_number, DWORD alternate) {
    const auto found = find_device(device);
    return found ? found->set_interface(interface_number, alternate) : WDU_STATUS_INVALID_PARAMETER;
}

DWORD WDU_ResetPipe(void* device, DWORD pipe) {
    const auto found = find_device(device);
    return found ? found->reset_pipe(pipe) : WDU_STATUS_INVALID_PARAMETER;
}

DWORD WDU_TransferBulk(void* device, DWORD pipe, DWORD read, DWORD, void* buffer, DWORD size, DWORD* done,
                       DWORD timeout_ms) {
    if (done) *done = 0;
    const auto found = find_device(device);
    if (!found) return WDU_STATUS_INVALID_PARAMETER;
    try {
        return found->transfer(pipe, read, buffer, size, done, timeout_ms);
    } catch (...) {
        return WDU_STATUS_NO_RESOURCES;
    }
}

const char* Stat2Str(DWORD status) {
    switch (status) {
    case WDU_STATUS_SUCCESS: return "Success";
    case WDU_STATUS_TIMEOUT_EXPIRED: return "Time-out expired";
    case WDU_STATUS_NOT_IMPLEMENTED: return "Function not implemented";
    case WDU_STATUS_INVALID_PARAMETER: return "Invalid parameter";
    case WDU_STATUS_DEVICE_GONE: return "Device is no longer attached";
    case WDU_STATUS_TRANSFER_FAILED: return "Transfer failed";
    case WDU_STATUS_NO_RESOURCES: return "Out of resources";
    case WDU_STATUS_PIPE_STALLED: return "Pipe stalled";
    case WDU_STATUS_OVERFLOW: return "Transfer larger than the buffer";
    case WDU_STATUS_ACCESS_DENIED: return "Access denied";
    default: return "Unrecognized status";
    }
}

// Bound by the transport but never called: present so that the double
// binds like a complete driver package.
#define KX_NOT_IMPLEMENTED(name) \
    __attribute__((visibility("default"))) DWORD name() { return WDU_STATUS_NOT_IMPLEMENTED; }

KX_NOT_IMPLEMENTED(WD_DriverName)
KX_NOT_IMPLEMENTED(EventRegister)
KX_NOT_IMPLEMENTED(EventUnregister)
KX_NOT_IMPLEMENTED(EventAlloc)
KX_NOT_IMPLEMENTED(EventFree)
KX_NOT_IMPLEMENTED(EventDup)
KX_NOT_IMPLEMENTED(WDU_GetDeviceInfo)
KX_NOT_IMPLEMENTED(WDU_ResetDevice)
KX_NOT_IMPLEMENTED(WDU_Wakeup)
KX_NOT_IMPLEMENTED(WDU_Transfer)
KX_NOT_IMPLEMENTED(WDU_HaltTransfer)
KX_NOT_IMPLEMENTED(WDU_TransferDefaultPipe)
KX_NOT_IMPLEMENTED(WDU_TransferIsoch)
KX_NOT_IMPLEMENTED(WDU_TransferInterrupt)
KX_NOT_IMPLEMENTED(ThreadStart)
KX_NOT_IMPLEMENTED(ThreadWait)
KX_NOT_IMPLEMENTED(OsEventCreate)
KX_NOT_IMPLEMENTED(OsEventClose)
KX_NOT_IMPLEMENTED(OsEventWait)
KX_NOT_IMPLEMENTED(OsEventSignal)
KX_NOT_IMPLEMENTED(FreeDllPtr)
KX_NOT_IMPLEMENTED(WDU_StreamOpen)
KX_NOT_IMPLEMENTED(WDU_StreamClose)
KX_NOT_IMPLEMENTED(WDU_StreamFlush)
KX_NOT_IMPLEMENTED(WDU_StreamRead)
KX_NOT_IMPLEMENTED(WDU_StreamWrite)
KX_NOT_IMPLEMENTED(WDU_StreamStart)
KX_NOT_IMPLEMENTED(WDU_StreamStop)
KX_NOT_IMPLEMENTED(WDU_StreamGetStatus)

}  // extern "C"
