/* SPDX-License-Identifier: MIT */
/* A stand-in for the probe library that the binding tests build in two
 * forms: complete, and (STANDIN_WITHOUT_EE_PROGRAM) lacking one name. It
 * writes every call it gets to a log the tests read back through the
 * standin_ functions, and answers with statuses the tests may script. */
#include <stdio.h>
#include <string.h>

#include "d2xx.h"

/* Every call appends one line here; standin_log returns the whole text for tests to compare. */
static char g_log[8192];
/* Names the one call that returns g_failing_status. While it is empty, no call matches. */
static char g_failing[64];
static FT_STATUS g_failing_status;
/* The byte count that FT_GetQueueStatus reports. */
static uint32_t g_queue = 0;
/* Added to the counts that FT_Read and FT_Write report back. */
static uint32_t g_claimed_extra = 0;
/* Only its address is used. That gives a handle nothing else hands out, so answer can tell the
   handle from FT_OpenEx apart from any other. */
static char g_handle_target;
#define STANDIN_HANDLE ((FT_HANDLE)&g_handle_target)

/* Appends one formatted line. With text, the format takes the string and then a and b; without it,
   only the two numbers. Once the log is full, further lines are dropped, and snprintf cuts a line
   that does not fit. */
static void note(const char* format, const char* text, long a, long b) {
    size_t used = strlen(g_log);
    if (used + 1 >= sizeof g_log) return;
    if (text) {
        snprintf(g_log + used, sizeof g_log - used, format, text, a, b);
    } else {
        snprintf(g_log + used, sizeof g_log - used, format, a, b);
    }
}

/* The scripted status of `name`, else success for a call on the handle it gave out. */
static FT_STATUS answer(const char* name, FT_HANDLE handle) {
    /* A scripted failure wins even on the right handle. Only one name can be scripted at a time,
       since standin_fail overwrites the last one. */
    if (strcmp(name, g_failing) == 0) return g_failing_status;
    return handle == STANDIN_HANDLE ? FT_OK : FT_INVALID_HANDLE;
}

const char* standin_log(void) { return g_log; }
/* Clears the log, the scripted failure, the queue and the overclaim. g_failing_status is kept, but
   it goes unused while g_failing is empty. */
void standin_reset(void) {
    g_log[0] = '\0';
    g_failing[0] = '\0';
    g_queue = 0;
    g_claimed_extra = 0;
}
void standin_fail(const char* name, FT_STATUS status) {
    /* A name of 64 characters or more is cut to 63, and the cut name then matches no call. */
    snprintf(g_failing, sizeof g_failing, "%s", name);
    g_failing_status = status;
}
void standin_set_queue(uint32_t bytes) { g_queue = bytes; }
/* FT_Read and FT_Write report this many bytes more than they were given. */
void standin_overclaim(uint32_t bytes) { g_claimed_extra = bytes; }

FT_STATUS FT_OpenEx(void* argument, uint32_t flags, FT_HANDLE* handle) {
    /* Logs the serial text passed as the argument, and the flags. The handle is written before the
       status is decided, so it is set even on a scripted failure. */
    note("FT_OpenEx(%s,%ld)\n", (const char*)argument, (long)flags, 0);
    *handle = STANDIN_HANDLE;
    return answer("FT_OpenEx", STANDIN_HANDLE);
}
FT_STATUS FT_Close(FT_HANDLE handle) {
    note("FT_Close\n", NULL, 0, 0);
    return answer("FT_Close", handle);
}
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytes, uint32_t* done) {
    note("FT_Read(%ld)\n", NULL, (long)bytes, 0);
    /* Fills the buffer with 0xA0 plus the index, so 4 bytes read back as A0 A1 A2 A3. */
    for (uint32_t i = 0; i < bytes; ++i) ((uint8_t*)buffer)[i] = (uint8_t)(0xA0 + i);
    *done = bytes + g_claimed_extra;
    return answer("FT_Read", handle);
}
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytes, uint32_t* done) {
    /* Logs the length and the first byte in decimal, or -1 for an empty write. */
    note("FT_Write(%ld,first=%ld)\n", NULL, (long)bytes, bytes ? (long)((const uint8_t*)buffer)[0] : -1L);
    *done = bytes + g_claimed_extra;
    return answer("FT_Write", handle);
}
FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    note("FT_ResetDevice\n", NULL, 0, 0);
    return answer("FT_ResetDevice", handle);
}
FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    note("FT_Purge(%ld)\n", NULL, (long)mask, 0);
    return answer("FT_Purge", handle);
}
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    note("FT_SetTimeouts(%ld,%ld)\n", NULL, (long)read_ms, (long)write_ms);
    return answer("FT_SetTimeouts", handle);
}
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* bytes_waiting) {
    note("FT_GetQueueStatus\n", NULL, 0, 0);
    *bytes_waiting = g_queue;
    return answer("FT_GetQueueStatus", handle);
}
FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t* buffer, uint32_t bytes, uint32_t* done) {
    note("FT_EE_UARead(%ld)\n", NULL, (long)bytes, 0);
    /* The user area always reads back as zeros, and the full count is reported. */
    memset(buffer, 0, bytes);
    *done = bytes;
    return answer("FT_EE_UARead", handle);
}
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    note("FT_SetLatencyTimer(%ld)\n", NULL, (long)milliseconds, 0);
    return answer("FT_SetLatencyTimer", handle);
}

/* Bound but never called by the transport. */
static FT_STATUS uncalled(const char* name) {
    /* The name is logged and the call is answered with FT_NOT_SUPPORTED, so any unexpected use
       shows up in the log. */
    note("%s\n", name, 0, 0);
    return FT_NOT_SUPPORTED;
}
FT_STATUS FT_Open(int device_number, FT_HANDLE* handle) {
    (void)device_number; (void)handle;
    return uncalled("FT_Open");
}
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    (void)handle; (void)baud;
    return uncalled("FT_SetBaudRate");
}
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits, uint8_t parity) {
    (void)handle; (void)word_length; (void)stop_bits; (void)parity;
    return uncalled("FT_SetDataCharacteristics");
}
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow_control, uint8_t xon, uint8_t xoff) {
    (void)handle; (void)flow_control; (void)xon; (void)xoff;
    return uncalled("FT_SetFlowControl");
}
FT_STATUS FT_SetDtr(FT_HANDLE handle) { (void)handle; return uncalled("FT_SetDtr"); }
FT_STATUS FT_ClrDtr(FT_HANDLE handle) { (void)handle; return uncalled("FT_ClrDtr"); }
FT_STATUS FT_SetRts(FT_HANDLE handle) { (void)handle; return uncalled("FT_SetRts"); }
FT_STATUS FT_ClrRts(FT_HANDLE handle) { (void)handle; return uncalled("FT_ClrRts"); }
FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t* status) {
    (void)handle; (void)status;
    return uncalled("FT_GetModemStatus");
}
FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enabled, uint8_t error_char,
                      uint8_t error_enabled) {
    (void)handle; (void)event_char; (void)event_enabled; (void)error_char; (void)error_enabled;
    return uncalled("FT_SetChars");
}
FT_STATUS FT_ListDevices(void* first, void* second, uint32_t flags) {
    (void)first; (void)second; (void)flags;
    return uncalled("FT_ListDevices");
}
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, uint8_t* buffer, uint32_t bytes) {
    (void)handle; (void)buffer; (void)bytes;
    return uncalled("FT_EE_UAWrite");
}
FT_STATUS FT_EE_Read(FT_HANDLE handle, void* program_data) {
    (void)handle; (void)program_data;
    return uncalled("FT_EE_Read");
}
#ifndef STANDIN_WITHOUT_EE_PROGRAM
/* Left out under STANDIN_WITHOUT_EE_PROGRAM, which produces the build lacking this one name. */
FT_STATUS FT_EE_Program(FT_HANDLE handle, void* program_data) {
    (void)handle; (void)program_data;
    return uncalled("FT_EE_Program");
}
#endif
