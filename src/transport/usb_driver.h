// SPDX-License-Identifier: MIT
#pragma once

// The USB driver access library, found by name and bound function by
// function. Only a library that has every required function is used; until
// one is, every call answers with its guard value, so USB simply finds no
// devices.

#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "wdu.h"

namespace kestrel::transport::usb {

// What WDU_Init answers while no usable library is bound.
inline constexpr DWORD k_driver_missing = 0x1234BEEF;

// Where the library is looked for, in order: the SDK's folder and the system
// search path, first for the newer file name, then for the older one.
std::vector<std::string> driver_candidates(const std::string& own_folder);

// The functions the transport calls, for tests that play the driver in-process.
struct DriverFunctions {
    WDU_Init_t init = nullptr;
    WDU_Uninit_t uninit = nullptr;
    WDU_SetInterface_t set_interface = nullptr;
    WDU_ResetPipe_t reset_pipe = nullptr;
    WDU_TransferBulk_t transfer_bulk = nullptr;
    Stat2Str_t status_text = nullptr;
};

class UsbDriver {
public:
    // Binds these instead of a library's; loaded when every one is given.
    void use_functions(const DriverFunctions& functions);
    // Tries the candidates in order; true when one loaded with every required function.
    bool load(const std::vector<std::string>& candidates);
    void unload() noexcept;
    bool loaded() const noexcept { return loaded_; }
    // The file of the last try, for the failure trace.
    const std::string& last_tried() const noexcept { return last_tried_; }

    DWORD init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char* text,
               DWORD options) const;
    void uninit(void* driver) const;
    DWORD set_interface(void* device, DWORD interface_number, DWORD alternate) const;
    DWORD reset_pipe(void* device, DWORD pipe) const;
    DWORD transfer_bulk(void* device, DWORD pipe, DWORD read, DWORD options, void* buffer, DWORD size, DWORD* done,
                        DWORD timeout_ms) const;
    // The driver's text for a status; empty while no library is bound.
    std::string status_text(DWORD status) const;

private:
    bool bind();

    platform::DynamicLibrary library_;
    bool loaded_ = false;
    std::string last_tried_;
    WDU_Init_t init_ = nullptr;
    WDU_Uninit_t uninit_ = nullptr;
    WDU_SetInterface_t set_interface_ = nullptr;
    WDU_ResetPipe_t reset_pipe_ = nullptr;
    WDU_TransferBulk_t transfer_bulk_ = nullptr;
    Stat2Str_t status_text_ = nullptr;
};

}  // namespace kestrel::transport::usb
