/* SPDX-License-Identifier: MIT */
/* A stand-in for the USB driver access library that the driver binding
 * tests build in two forms: complete, and (STANDIN_WITHOUT_WAKEUP) lacking
 * one required function. Its calls answer fixed values the tests look for. */
#include <stddef.h>

#include "wdu.h"

#define STUB(name) int name(void) { return 0; }

DWORD WDU_Init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char* text,
               DWORD options) {
    (void)tables; (void)count; (void)events; (void)text; (void)options;
    *driver = NULL;
    return 0x5A5A0001u;
}
void WDU_Uninit(void* driver) { (void)driver; }
DWORD WDU_SetInterface(void* device, DWORD interface_number, DWORD alternate) {
    (void)device; (void)interface_number; (void)alternate;
    return 0x5A5A0002u;
}
DWORD WDU_ResetPipe(void* device, DWORD pipe) { (void)device; (void)pipe; return 0x5A5A0003u; }
DWORD WDU_TransferBulk(void* device, DWORD pipe, DWORD read, DWORD options, void* buffer, DWORD size, DWORD* done,
                       DWORD timeout_ms) {
    (void)device; (void)pipe; (void)read; (void)options; (void)buffer; (void)timeout_ms;
    *done = size;
    return 0x5A5A0004u;
}
const char* Stat2Str(DWORD status) { return status == 0x20000015u ? "Time-out expired" : "Stand-in status"; }

STUB(EventRegister) STUB(EventUnregister) STUB(EventAlloc) STUB(EventFree) STUB(EventDup)
STUB(WDU_GetDeviceInfo) STUB(WDU_ResetDevice) STUB(WDU_Transfer) STUB(WDU_HaltTransfer)
STUB(WDU_TransferDefaultPipe) STUB(WDU_TransferIsoch) STUB(WDU_TransferInterrupt) STUB(ThreadStart) STUB(ThreadWait)
STUB(OsEventCreate) STUB(OsEventClose) STUB(OsEventWait) STUB(OsEventSignal) STUB(FreeDllPtr)
#ifndef STANDIN_WITHOUT_WAKEUP
STUB(WDU_Wakeup)
#endif
