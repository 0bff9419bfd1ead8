/* SPDX-License-Identifier: MIT */
/*
 * The USB driver access interface, as the SDK's USB transport binds it by
 * name from libKXUSBMGR2.so (or libKXUSBMGR.so), as our libusb-backed
 * companion exports it, and as the tests' stand-in exports it. One
 * declaration for all of them: any library offering these names, types and
 * layouts can stand in for ours.
 *
 * 64-bit Linux, natural C alignment, no packing. Every status is 0 on
 * success; the two named below are the ones callers tell apart.
 */
#ifndef KESTREL_WDU_H
#define KESTREL_WDU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int BOOL;

#define WDU_STATUS_SUCCESS 0x00000000u
#define WDU_STATUS_TIMEOUT_EXPIRED 0x20000015u
#define WDU_STATUS_NOT_IMPLEMENTED 0x2000000Au
/* Our own values for what the transport only traces (with Stat2Str's text). */
#define WDU_STATUS_INVALID_PARAMETER 0x20000001u
#define WDU_STATUS_DEVICE_GONE 0x20000002u
#define WDU_STATUS_TRANSFER_FAILED 0x20000003u
#define WDU_STATUS_NO_RESOURCES 0x20000004u
#define WDU_STATUS_PIPE_STALLED 0x20000005u
#define WDU_STATUS_OVERFLOW 0x20000006u
#define WDU_STATUS_ACCESS_DENIED 0x20000007u

#define WDU_MAX_INTERFACES 30

typedef struct {
    uint16_t wVendorId;
    uint16_t wProductId;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
} WDU_MATCH_TABLE;

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} WDU_DEVICE_DESCRIPTOR;

typedef struct {
    DWORD dwNumber;
    DWORD dwMaximumPacketSize;
    DWORD type;
    DWORD direction;
    DWORD dwInterval;
} WDU_PIPE_INFO;

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
} WDU_INTERFACE_DESCRIPTOR;

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
} WDU_ENDPOINT_DESCRIPTOR;

typedef struct {
    WDU_INTERFACE_DESCRIPTOR Descriptor;
    WDU_ENDPOINT_DESCRIPTOR* pEndpointDescriptors;
    WDU_PIPE_INFO* pPipes;
} WDU_ALTERNATE_SETTING;

typedef struct {
    WDU_ALTERNATE_SETTING* pAlternateSettings;
    DWORD dwNumAltSettings;
    WDU_ALTERNATE_SETTING* pActiveAltSetting;
} WDU_INTERFACE;

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
} WDU_CONFIGURATION_DESCRIPTOR;

typedef struct {
    WDU_CONFIGURATION_DESCRIPTOR Descriptor;
    DWORD dwNumInterfaces;
    WDU_INTERFACE* pInterfaces;
} WDU_CONFIGURATION;

typedef struct {
    WDU_DEVICE_DESCRIPTOR Descriptor;
    WDU_PIPE_INFO Pipe0;
    WDU_CONFIGURATION* pConfigs;
    WDU_CONFIGURATION* pActiveConfig;
    WDU_INTERFACE* pActiveInterface[WDU_MAX_INTERFACES];
} WDU_DEVICE;

/* Called on the companion's own thread, never inside the caller's WDU_* call. */
typedef BOOL (*WDU_ATTACH_CALLBACK)(void* device, WDU_DEVICE* info, void* user);
typedef void (*WDU_DETACH_CALLBACK)(void* device, void* user);
typedef BOOL (*WDU_POWER_CHANGE_CALLBACK)(void* device, DWORD state, void* user);

typedef struct {
    WDU_ATTACH_CALLBACK attach;
    WDU_DETACH_CALLBACK detach;
    WDU_POWER_CHANGE_CALLBACK power;
    void* user;
} WDU_EVENT_TABLE;

typedef DWORD (*WDU_Init_t)(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events,
                            const char* text, DWORD options);
typedef void (*WDU_Uninit_t)(void* driver);
typedef DWORD (*WDU_SetInterface_t)(void* device, DWORD interface_number, DWORD alternate);
typedef DWORD (*WDU_ResetPipe_t)(void* device, DWORD pipe);
typedef DWORD (*WDU_TransferBulk_t)(void* device, DWORD pipe, DWORD read, DWORD options, void* buffer, DWORD size,
                                    DWORD* done, DWORD timeout_ms);
typedef const char* (*Stat2Str_t)(DWORD status);

DWORD WDU_Init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char* text,
               DWORD options);
void WDU_Uninit(void* driver);
DWORD WDU_SetInterface(void* device, DWORD interface_number, DWORD alternate);
DWORD WDU_ResetPipe(void* device, DWORD pipe);
DWORD WDU_TransferBulk(void* device, DWORD pipe, DWORD read, DWORD options, void* buffer, DWORD size, DWORD* done,
                       DWORD timeout_ms);
const char* Stat2Str(DWORD status);

#ifdef __cplusplus
}
#endif

#endif
