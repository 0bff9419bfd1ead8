// SPDX-License-Identifier: MIT
// Names the transport binds so that it knows it has a complete driver
// library, but never calls. They answer "not implemented" and touch none of
// their arguments, so taking none here is safe whatever a caller passes.
#include "wdu.h"

#define KXUSB_PLACEHOLDER(name) \
    extern "C" __attribute__((visibility("default"))) DWORD name() { return WDU_STATUS_NOT_IMPLEMENTED; }

KXUSB_PLACEHOLDER(EventRegister)
KXUSB_PLACEHOLDER(EventUnregister)
KXUSB_PLACEHOLDER(EventAlloc)
KXUSB_PLACEHOLDER(EventFree)
KXUSB_PLACEHOLDER(EventDup)
KXUSB_PLACEHOLDER(WDU_GetDeviceInfo)
KXUSB_PLACEHOLDER(WDU_ResetDevice)
KXUSB_PLACEHOLDER(WDU_Wakeup)
KXUSB_PLACEHOLDER(WDU_Transfer)
KXUSB_PLACEHOLDER(WDU_HaltTransfer)
KXUSB_PLACEHOLDER(WDU_TransferDefaultPipe)
KXUSB_PLACEHOLDER(WDU_TransferIsoch)
KXUSB_PLACEHOLDER(WDU_TransferInterrupt)
KXUSB_PLACEHOLDER(ThreadStart)
KXUSB_PLACEHOLDER(ThreadWait)
KXUSB_PLACEHOLDER(OsEventCreate)
KXUSB_PLACEHOLDER(OsEventClose)
KXUSB_PLACEHOLDER(OsEventWait)
KXUSB_PLACEHOLDER(OsEventSignal)
KXUSB_PLACEHOLDER(FreeDllPtr)
KXUSB_PLACEHOLDER(WDU_StreamOpen)
KXUSB_PLACEHOLDER(WDU_StreamClose)
KXUSB_PLACEHOLDER(WDU_StreamFlush)
KXUSB_PLACEHOLDER(WDU_StreamRead)
KXUSB_PLACEHOLDER(WDU_StreamWrite)
KXUSB_PLACEHOLDER(WDU_StreamStart)
KXUSB_PLACEHOLDER(WDU_StreamStop)
KXUSB_PLACEHOLDER(WDU_StreamGetStatus)

// The one name that reads as a text: ours, never null for a caller that prints it.
extern "C" __attribute__((visibility("default"))) const char* WD_DriverName() { return "KXUSBMGR2"; }
