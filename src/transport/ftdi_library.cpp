// SPDX-License-Identifier: MIT
#include "transport/ftdi_library.h"

#include <algorithm>
#include <utility>

#include "support/message_sink.h"

namespace kestrel::transport::ftdi {

// Binding order; every name is required.
enum FtdiLibrary::Entry : std::size_t {
    // Each enumerator indexes both entries_ and k_names, so the two must stay in the same order.
    // e_count is the number of entries.
    e_open, e_open_ex, e_close, e_read, e_write, e_set_baud_rate, e_set_data_characteristics, e_set_flow_control,
    e_reset_device, e_set_dtr, e_clr_dtr, e_set_rts, e_clr_rts, e_get_modem_status, e_set_chars, e_purge,
    e_set_timeouts, e_get_queue_status, e_list_devices, e_ee_ua_read, e_ee_ua_write, e_ee_program, e_ee_read,
    e_set_latency_timer, e_count
};

namespace {

// The static_assert in bind checks only that the counts agree, not that each name sits at its
// enumerator's position.
constexpr std::array<const char*, 24> k_names = {
    "FT_Open", "FT_OpenEx", "FT_Close", "FT_Read", "FT_Write", "FT_SetBaudRate", "FT_SetDataCharacteristics",
    "FT_SetFlowControl", "FT_ResetDevice", "FT_SetDtr", "FT_ClrDtr", "FT_SetRts", "FT_ClrRts", "FT_GetModemStatus",
    "FT_SetChars", "FT_Purge", "FT_SetTimeouts", "FT_GetQueueStatus", "FT_ListDevices", "FT_EE_UARead",
    "FT_EE_UAWrite", "FT_EE_Program", "FT_EE_Read", "FT_SetLatencyTimer"};

// Set as the latency timer of every device opened.
constexpr std::uint8_t k_latency_ms = 1;

// Status 1..7; the library's own statuses beyond these are reported by number.
constexpr std::array<std::string_view, 7> k_status_texts = {
    " - Invalid Handle...",          " - Device Not Found....",   " - Device Not Opened...",
    " - General IO Error...",        " - Insufficient Resources...", " - Invalid Parameter ...",
    " - USB/FTD DLL Not Loaded ..."};

// For example, status 3 appends " - Device Not Opened..." and status 42 appends " - Status 42".
// Since call reports only failures, FT_OK never reaches here.
void report(const support::MessageSink* messages, std::string_view operation, FT_STATUS status) {
    std::string text(operation);
    if (status >= 1 && status <= k_status_texts.size()) {
        text += k_status_texts[status - 1];
    } else {
        text += " - Status " + std::to_string(status);
    }
    support::say(messages, text);
}

}  // namespace

// The folder given is tried first, then the bare file name. An empty folder leaves the bare name
// as the only candidate.
std::vector<std::string> library_candidates(const std::string& own_folder) {
    const std::string file = platform::linux_library_name("DIDADA1.dll");
    std::vector<std::string> candidates;
    if (!own_folder.empty()) candidates.push_back(own_folder + "/" + file);
    candidates.push_back(file);
    return candidates;
}

// Every wrapped call goes through here. When the library is not loaded or the entry is unbound,
// nothing is called and the result is k_library_missing. Each status, success included, is kept in
// last_status_, and failures are reported under the library's function name.
template <typename Function, typename... Args>
FT_STATUS FtdiLibrary::call(Entry entry, Args... args) {
    void* address = entries_[entry];
    const FT_STATUS status =
        loaded_ && address ? reinterpret_cast<Function>(address)(args...) : k_library_missing;
    last_status_ = status;
    if (status != FT_OK) report(messages_, k_names[entry], status);
    return status;
}

// Candidates are tried in order, and the first that opens and binds every name wins. Unloading
// before each attempt drops the previous module and any partial bindings. After the last failure
// nothing stays bound.
bool FtdiLibrary::load(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        unload();
        module_ = platform::DynamicLibrary::open(candidate);
        if (module_.loaded() && bind()) return true;
    }
    unload();
    return false;
}

// entries_ is filled by position, so entries_[e_read] holds the address of "FT_Read". loaded_
// becomes true only when every name was found.
bool FtdiLibrary::bind() {
    static_assert(k_names.size() == e_count);
    bool complete = true;
    for (std::size_t i = 0; i < e_count; ++i) {
        entries_[i] = module_.symbol(k_names[i]);
        if (entries_[i]) continue;
        // Binding goes on so that every missing name is reported, not just the first.
        complete = false;
        support::say(messages_, std::string(k_names[i]) + " not found in K&X USB-FTDI DLL.");
    }
    loaded_ = complete;
    return complete;
}

// With loaded_ false and every entry null, each later call returns k_library_missing without
// touching the module.
void FtdiLibrary::release_bindings() noexcept {
    loaded_ = false;
    entries_.fill(nullptr);
}

// The device is closed first, while FT_Close is still bound. After release_bindings, close() would
// only clear the flags without calling the library.
void FtdiLibrary::unload() noexcept {
    close();
    release_bindings();
    module_ = {};
}

// Devices are numbered from 1. Number 0, or a number past device_count(), gives nullptr.
const ProbeEntry* FtdiLibrary::device(int number) const {
    if (number < 1 || number > device_count()) return nullptr;
    return &devices_[static_cast<std::size_t>(number - 1)];
}

void FtdiLibrary::set_devices_for_testing(std::vector<ProbeEntry> devices) {
    // The list is cut to k_max_devices, just as a probed list would be.
    if (devices.size() > k_max_devices) devices.resize(k_max_devices);
    devices_ = std::move(devices);
}

// Any open device is closed first, even if the new open then fails. The serial text is copied, cut
// to k_serial_text_limit, and passed as a writable pointer. The handle is kept only when FT_OpenEx
// succeeds. Failures in setting time-outs and latency are only reported, and the device still
// counts as open.
bool FtdiLibrary::open_device(int number, TimeOuts time_outs) {
    const ProbeEntry* entry = device(number);
    if (!entry) return false;
    close();
    std::string serial = entry->serial_text.substr(0, k_serial_text_limit);
    FT_HANDLE handle = nullptr;
    const FT_STATUS status =
        call<decltype(&FT_OpenEx)>(e_open_ex, static_cast<void*>(serial.data()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
    if (status != FT_OK) return false;
    handle_ = handle;
    call<decltype(&FT_SetTimeouts)>(e_set_timeouts, handle_, time_outs.read_ms, time_outs.write_ms);
    call<decltype(&FT_SetLatencyTimer)>(e_set_latency_timer, handle_, k_latency_ms);
    open_ = true;
    return true;
}

// The open_ guard makes a second close, or a close before any open, do nothing.
void FtdiLibrary::close() {
    if (!open_) return;
    call<decltype(&FT_Close)>(e_close, handle_);
    open_ = false;
    handle_ = nullptr;
}

// The order is reset, then receive purge, then transmit purge, then the one-byte read. The byte
// read and its count are discarded.
void FtdiLibrary::purge() {
    if (!open_) return;
    call<decltype(&FT_ResetDevice)>(e_reset_device, handle_);
    call<decltype(&FT_Purge)>(e_purge, handle_, FT_PURGE_RX);
    call<decltype(&FT_Purge)>(e_purge, handle_, FT_PURGE_TX);
    // The probes expect a purge to end with a one-byte read of the user area.
    std::uint8_t scratch = 0;
    std::uint32_t done = 0;
    call<decltype(&FT_EE_UARead)>(e_ee_ua_read, handle_, &scratch, std::uint32_t{1}, &done);
}

// A failed status query counts as an empty queue. The result is kept in queue_count_ as well as
// returned.
std::uint32_t FtdiLibrary::queue_count() {
    std::uint32_t waiting = 0;
    queue_count_ = call<decltype(&FT_GetQueueStatus)>(e_get_queue_status, handle_, &waiting) == FT_OK ? waiting : 0;
    return queue_count_;
}

std::size_t FtdiLibrary::read(std::span<std::uint8_t> into) {
    std::uint32_t done = 0;
    // The library takes a 32-bit length. A larger span asks for UINT32_MAX bytes, and the rest of
    // the span stays untouched.
    const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), UINT32_MAX));
    call<decltype(&FT_Read)>(e_read, handle_, static_cast<void*>(into.data()), wanted, &done);
    // A library claiming more than it was asked for must not make the caller read past its buffer.
    return std::min<std::size_t>(done, wanted);
}

std::size_t FtdiLibrary::write(std::span<const std::uint8_t> bytes) {
    std::uint32_t done = 0;
    // The same 32-bit cap applies as in read. The return value is the number of bytes the library
    // reports written, never more than asked.
    const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    call<decltype(&FT_Write)>(e_write, handle_, static_cast<const void*>(bytes.data()), wanted, &done);
    return std::min<std::size_t>(done, wanted);
}

}  // namespace kestrel::transport::ftdi
