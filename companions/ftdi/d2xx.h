/* SPDX-License-Identifier: MIT */
/*
 * The probe library interface, as the SDK's FTDI-class transport binds it by
 * name from libDIDADA1.so, as our libftdi1-backed companion exports it, and
 * as the tests' stand-in exports it. One declaration for all of them: the
 * names and calling forms are those of the D2XX interface, so any library
 * offering them can stand in for ours.
 *
 * 64-bit Linux, natural C alignment. Status 0 is success; the transport tells
 * 1 to 6 apart in its diagnostics and keeps 7 for "no library bound".
 */
#ifndef KESTREL_D2XX_H
#define KESTREL_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FT_STATUS;
typedef void* FT_HANDLE;

#define FT_OK 0u
#define FT_INVALID_HANDLE 1u
#define FT_DEVICE_NOT_FOUND 2u
#define FT_DEVICE_NOT_OPENED 3u
#define FT_IO_ERROR 4u
#define FT_INSUFFICIENT_RESOURCES 5u
#define FT_INVALID_PARAMETER 6u
#define FT_NOT_SUPPORTED 17u

/* FT_OpenEx: what its first argument names. */
#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u

/* FT_ListDevices: what to list, combined with one of the FT_OPEN_BY_ flags. */
#define FT_LIST_NUMBER_ONLY 0x80000000u
#define FT_LIST_BY_INDEX 0x40000000u
#define FT_LIST_ALL 0x20000000u
/* Room each listed text gets, terminator included. */
#define FT_LIST_TEXT_BYTES 64u

/* FT_Purge masks. */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* Declared so that the definitions in the libraries are checked against
 * them; the transport binds these names at run time and never links them. */
FT_STATUS FT_Open(int device_number, FT_HANDLE* handle);
FT_STATUS FT_OpenEx(void* argument, uint32_t flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytes, uint32_t* done);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytes, uint32_t* done);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits, uint8_t parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow_control, uint8_t xon, uint8_t xoff);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_SetDtr(FT_HANDLE handle);
FT_STATUS FT_ClrDtr(FT_HANDLE handle);
FT_STATUS FT_SetRts(FT_HANDLE handle);
FT_STATUS FT_ClrRts(FT_HANDLE handle);
FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t* status);
FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enabled, uint8_t error_char,
                      uint8_t error_enabled);
FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* bytes_waiting);
FT_STATUS FT_ListDevices(void* first, void* second, uint32_t flags);
FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t* buffer, uint32_t bytes, uint32_t* done);
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, uint8_t* buffer, uint32_t bytes);
/* The programming record stays opaque: nothing here reads or writes it. */
FT_STATUS FT_EE_Program(FT_HANDLE handle, void* program_data);
FT_STATUS FT_EE_Read(FT_HANDLE handle, void* program_data);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_D2XX_H */
