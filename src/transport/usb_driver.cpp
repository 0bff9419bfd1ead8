// SPDX-License-Identifier: MIT
#include "transport/usb_driver.h"

namespace kestrel::transport::usb {

namespace {

// Bound and required although the transport never calls them: a library
// without them is not the driver package the transport was written for.
constexpr const char* k_required_uncalled[] = {
    "EventRegister", "EventUnregister", "EventAlloc", "EventFree", "EventDup", "WDU_GetDeviceInfo",
    "WDU_ResetDevice", "WDU_Wakeup", "WDU_Transfer", "WDU_HaltTransfer", "WDU_TransferDefaultPipe",
    "WDU_TransferIsoch", "WDU_TransferInterrupt", "ThreadStart", "ThreadWait", "OsEventCreate", "OsEventClose",
    "OsEventWait", "OsEventSignal", "FreeDllPtr"};

}  // namespace

// For each file name, newer first, the candidate in own_folder comes before the bare platform name
// left to the system search. A non-empty folder gives four candidates; an empty folder gives only
// the two bare names.
std::vector<std::string> driver_candidates(const std::string& own_folder) {
    std::vector<std::string> candidates;
    for (const char* name : {"KXUSBMGR2.DLL", "KXUSBMGR.DLL"}) {
        const std::string file = platform::linux_library_name(name);
        if (!own_folder.empty()) candidates.push_back(own_folder + "/" + file);
        candidates.push_back(file);
    }
    return candidates;
}

// Unloading before every try drops the library and pointers left from a candidate that opened but
// lacked a function. last_tried_ keeps the final attempt even when all fail, for start_driver's
// trace. An empty list returns false with nothing bound.
bool UsbDriver::load(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        unload();
        last_tried_ = candidate;
        library_ = platform::DynamicLibrary::open(candidate);
        if (library_.loaded() && bind()) return true;
    }
    unload();
    return false;
}

void UsbDriver::unload() noexcept {
    // Clearing loaded_ first makes every guarded call return its guard value before the pointers
    // and the library go.
    loaded_ = false;
    init_ = nullptr;
    uninit_ = nullptr;
    set_interface_ = nullptr;
    reset_pipe_ = nullptr;
    transfer_bulk_ = nullptr;
    status_text_ = nullptr;
    library_ = {};
}

// Any opened library is dropped. Unlike bind, the uncalled names are not checked: the six given
// functions alone decide loaded_.
void UsbDriver::use_functions(const DriverFunctions& functions) {
    unload();
    init_ = functions.init;
    uninit_ = functions.uninit;
    set_interface_ = functions.set_interface;
    reset_pipe_ = functions.reset_pipe;
    transfer_bulk_ = functions.transfer_bulk;
    status_text_ = functions.status_text;
    loaded_ = init_ && uninit_ && set_interface_ && reset_pipe_ && transfer_bulk_ && status_text_;
}

bool UsbDriver::bind() {
    init_ = reinterpret_cast<WDU_Init_t>(library_.symbol("WDU_Init"));
    uninit_ = reinterpret_cast<WDU_Uninit_t>(library_.symbol("WDU_Uninit"));
    set_interface_ = reinterpret_cast<WDU_SetInterface_t>(library_.symbol("WDU_SetInterface"));
    reset_pipe_ = reinterpret_cast<WDU_ResetPipe_t>(library_.symbol("WDU_ResetPipe"));
    transfer_bulk_ = reinterpret_cast<WDU_TransferBulk_t>(library_.symbol("WDU_TransferBulk"));
    status_text_ = reinterpret_cast<Stat2Str_t>(library_.symbol("Stat2Str"));
    bool complete = init_ && uninit_ && set_interface_ && reset_pipe_ && transfer_bulk_ && status_text_;
    // The && short-circuits, so lookups stop at the first missing name. On failure the pointers
    // stay set but loaded_ is false, and load's next unload clears them.
    for (const char* name : k_required_uncalled) complete = complete && library_.symbol(name) != nullptr;
    loaded_ = complete;
    return complete;
}

DWORD UsbDriver::init(void** driver, WDU_MATCH_TABLE* tables, DWORD count, WDU_EVENT_TABLE* events, const char* text,
                      DWORD options) const {
    // When unloaded, the guard status is nonzero, so start_driver takes its failure path and
    // traces last_tried().
    return loaded_ ? init_(driver, tables, count, events, text, options) : k_driver_missing;
}

void UsbDriver::uninit(void* driver) const {
    if (loaded_) uninit_(driver);
}

DWORD UsbDriver::set_interface(void* device, DWORD interface_number, DWORD alternate) const {
    // Returns 0 without touching the device while unloaded. Callers treat 0 as success, but with
    // init failing no device ever attaches to reach these calls.
    return loaded_ ? set_interface_(device, interface_number, alternate) : 0;
}

DWORD UsbDriver::reset_pipe(void* device, DWORD pipe) const { return loaded_ ? reset_pipe_(device, pipe) : 0; }

DWORD UsbDriver::transfer_bulk(void* device, DWORD pipe, DWORD read, DWORD options, void* buffer, DWORD size,
                               DWORD* done, DWORD timeout_ms) const {
    return loaded_ ? transfer_bulk_(device, pipe, read, options, buffer, size, done, timeout_ms) : 0;
}

std::string UsbDriver::status_text(DWORD status) const {
    if (!loaded_) return {};
    // A null text from the driver and an unloaded driver both give an empty string.
    const char* text = status_text_(status);
    return text ? std::string(text) : std::string();
}

}  // namespace kestrel::transport::usb
