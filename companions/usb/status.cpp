// SPDX-License-Identifier: MIT
#include "status.h"

#include <libusb.h>

namespace kxusb {

DWORD status_from_libusb(int result) {
    switch (result) {
    case LIBUSB_SUCCESS: return WDU_STATUS_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT: return WDU_STATUS_TIMEOUT_EXPIRED;
    case LIBUSB_ERROR_NO_DEVICE: return WDU_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_PIPE: return WDU_STATUS_PIPE_STALLED;
    case LIBUSB_ERROR_OVERFLOW: return WDU_STATUS_OVERFLOW;
    case LIBUSB_ERROR_ACCESS:
    // Both access and busy errors map to one status, so callers cannot tell them apart.
    case LIBUSB_ERROR_BUSY: return WDU_STATUS_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_MEM: return WDU_STATUS_NO_RESOURCES;
    case LIBUSB_ERROR_INVALID_PARAM:
    // An unknown entity, such as an interface or endpoint that libusb does not find, is reported
    // like a bad argument.
    case LIBUSB_ERROR_NOT_FOUND: return WDU_STATUS_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED: return WDU_STATUS_NOT_IMPLEMENTED;
    // Any other result falls here, including LIBUSB_ERROR_IO, LIBUSB_ERROR_INTERRUPTED and any
    // positive value.
    default: return WDU_STATUS_TRANSFER_FAILED;
    }
}

const char* status_text(DWORD status) {
    // Each text is a string literal with static storage, so the pointer stays valid and is never
    // null.
    switch (status) {
    case WDU_STATUS_SUCCESS: return "Success";
    case WDU_STATUS_TIMEOUT_EXPIRED: return "Time-out expired";
    case WDU_STATUS_NOT_IMPLEMENTED: return "Function not implemented";
    case WDU_STATUS_INVALID_PARAMETER: return "Invalid parameter or handle";
    case WDU_STATUS_DEVICE_GONE: return "Device detached";
    case WDU_STATUS_TRANSFER_FAILED: return "Transfer failed";
    case WDU_STATUS_NO_RESOURCES: return "Out of resources";
    case WDU_STATUS_PIPE_STALLED: return "Pipe stalled";
    case WDU_STATUS_OVERFLOW: return "Device sent more data than requested";
    case WDU_STATUS_ACCESS_DENIED: return "Access denied or device busy";
    default: return "Unrecognized status";
    }
}

}  // namespace kxusb
