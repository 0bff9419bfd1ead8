// SPDX-License-Identifier: MIT
#include "probe.h"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "probe_scan.h"

namespace kestrel::companion::ftdi {

namespace {

// What the probe may hold back unread before further bytes are left in the chip.
constexpr std::size_t k_pending_limit = 64 * 1024;
// Size of one USB read and of its stack buffer.
constexpr int k_chunk_bytes = 4096;
// How long a queue query waits for the chip's next packet; the chip sends one
// every latency period even when it has nothing.
constexpr int k_queue_wait_ms = 20;

// Only an exact match of FT_OPEN_BY_SERIAL_NUMBER compares serials. Probe::open has already
// limited flags to the two accepted values.
bool matches(const FoundProbe& probe, std::string_view text, std::uint32_t flags) {
    return (flags == FT_OPEN_BY_SERIAL_NUMBER ? probe.serial_text : probe.description) == text;
}

// A function-local static is constructed on first use; this one lock guards every access to the
// registry map.
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}

// Destroyed when the library is unloaded, which closes the probes a caller left open.
std::map<FT_HANDLE, std::unique_ptr<Probe>>& registry() {
    // Keyed by each probe's own address, which is also the handle given to the caller.
    static std::map<FT_HANDLE, std::unique_ptr<Probe>> probes;
    return probes;
}

}  // namespace

// When several probes carry the same text, the first one in scan order is opened. On any failure,
// ContextOwner frees the context and `opened` is left untouched.
FT_STATUS Probe::open(const char* text, std::uint32_t flags, std::unique_ptr<Probe>& opened) {
    if (!text || (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION)) return FT_INVALID_PARAMETER;
    // A machine where USB cannot be reached at all has no probe to find either.
    ContextOwner context(ftdi_new());
    if (!context) return FT_DEVICE_NOT_FOUND;
    {
        ProbeScan scan(context.get());
        const auto& probes = scan.probes();
        const auto found = std::find_if(probes.begin(), probes.end(),
                                        [&](const FoundProbe& probe) { return matches(probe, text, flags); });
        if (found == probes.end()) return FT_DEVICE_NOT_FOUND;
        // The open device keeps its own reference, so the scan may end after this.
        if (ftdi_usb_open_dev(context.get(), found->device) < 0) return FT_DEVICE_NOT_OPENED;
    }
    // Ownership of the context passes to the probe, whose destructor closes and frees it. The
    // constructor is private, so this is the only place a Probe is made.
    opened.reset(new Probe(context.release()));
    return FT_OK;
}

Probe::~Probe() {
    ftdi_usb_close(context_);
    ftdi_free(context_);
}

// Once 64 KiB is pending, the chip is not read at all. Otherwise the request is limited to the
// room left: with 62 KiB pending, only 2048 bytes are asked for. The wait is clamped to at least 1
// ms. A read that times out returns 0, which still counts as success.
bool Probe::fetch(int wait_ms) {
    if (pending_.size() >= k_pending_limit) return true;
    context_->usb_read_timeout = std::max(wait_ms, 1);
    std::uint8_t chunk[k_chunk_bytes];
    const int wanted = static_cast<int>(std::min<std::size_t>(k_chunk_bytes, k_pending_limit - pending_.size()));
    const int got = ftdi_read_data(context_, chunk, wanted);
    if (got < 0) return false;
    // The min bounds the copy to the chunk, whatever count libftdi reports.
    pending_.insert(pending_.end(), chunk, chunk + std::min(got, wanted));
    return true;
}

// Bytes leave from the front, so they are handed out in the order they arrived.
std::uint32_t Probe::take_pending(std::uint8_t* buffer, std::uint32_t bytes) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, pending_.size()));
    std::memcpy(buffer, pending_.data(), count);
    pending_.erase(pending_.begin(), pending_.begin() + count);
    return count;
}

// The deadline is fixed once, and bytes already pending are served before any wait. Each fetch
// waits only for the time left. With a read time-out of 0, or bytes equal to 0, only what is
// already pending is returned.
FT_STATUS Probe::read(std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done) {
    if ((!buffer && bytes > 0) || !done) return FT_INVALID_PARAMETER;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(read_ms_);
    std::uint32_t got = take_pending(buffer, bytes);
    while (got < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (!fetch(static_cast<int>(left))) {
            *done = got;
            return FT_IO_ERROR;
        }
        got += take_pending(buffer + got, bytes - got);
    }
    *done = got;
    return FT_OK;
}

// Loops until every byte is sent or a write sends nothing. In that case FT_OK comes back with done
// below bytes, so the caller must compare the two.
FT_STATUS Probe::write(const std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done) {
    if ((!buffer && bytes > 0) || !done) return FT_INVALID_PARAMETER;
    *done = 0;
    // The clamp keeps the cast to int positive.
    context_->usb_write_timeout = static_cast<int>(std::min<std::uint32_t>(write_ms_, INT32_MAX));
    while (*done < bytes) {
        const int part = static_cast<int>(std::min<std::uint32_t>(bytes - *done, INT32_MAX));
        const int sent = ftdi_write_data(context_, buffer + *done, part);
        if (sent < 0) return FT_IO_ERROR;
        if (sent == 0) break;
        *done += static_cast<std::uint32_t>(std::min(sent, part));
    }
    return FT_OK;
}

FT_STATUS Probe::queue_status(std::uint32_t* waiting) {
    if (!waiting) return FT_INVALID_PARAMETER;
    // libftdi keeps no count of what the chip holds, so the query fetches it.
    const bool fetched = fetch(k_queue_wait_ms);
    *waiting = static_cast<std::uint32_t>(pending_.size());
    return fetched ? FT_OK : FT_IO_ERROR;
}

FT_STATUS Probe::purge(std::uint32_t mask) {
    if (mask & FT_PURGE_RX) {
        // Held bytes are dropped before the chip is flushed, so they are gone even if the flush
        // fails. A failed RX flush returns before any TX flush.
        pending_.clear();
        if (ftdi_tciflush(context_) < 0) return FT_IO_ERROR;
    }
    if ((mask & FT_PURGE_TX) && ftdi_tcoflush(context_) < 0) return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS Probe::reset() {
    // Only pending bytes are cleared here; the stored time-outs carry over.
    pending_.clear();
    return ftdi_usb_reset(context_) < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS Probe::set_time_outs(std::uint32_t read_ms, std::uint32_t write_ms) {
    // Example: 0xFFFFFFFF becomes 2147483647, so the later int conversions stay positive.
    read_ms_ = std::min<std::uint32_t>(read_ms, INT32_MAX);
    write_ms_ = std::min<std::uint32_t>(write_ms, INT32_MAX);
    return FT_OK;
}

FT_STATUS Probe::set_latency(std::uint8_t milliseconds) {
    // Zero is refused before the chip is touched.
    if (milliseconds == 0) return FT_INVALID_PARAMETER;
    return ftdi_set_latency_timer(context_, milliseconds) < 0 ? FT_IO_ERROR : FT_OK;
}

// The whole EEPROM is read and decoded. The user area runs from its start address to the chip
// size. For example, start 96 and size 128 leave 32 bytes, so a request for 100 yields done = 32.
FT_STATUS Probe::read_user_area(std::uint8_t* buffer, std::uint32_t bytes, std::uint32_t* done) {
    if ((!buffer && bytes > 0) || !done) return FT_INVALID_PARAMETER;
    *done = 0;
    if (ftdi_read_eeprom(context_) < 0) return FT_IO_ERROR;
    // A blank or unknown EEPROM layout has no user area: nothing to read, not a failure.
    int start = 0;
    int size = 0;
    if (ftdi_eeprom_decode(context_, 0) < 0 || ftdi_get_eeprom_value(context_, USER_DATA_ADDR, &start) < 0 ||
        ftdi_get_eeprom_value(context_, CHIP_SIZE, &size) < 0 || start <= 0 || size <= start) {
        return FT_OK;
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    if (ftdi_get_eeprom_buf(context_, image.data(), size) < 0) return FT_IO_ERROR;
    *done = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, image.size() - static_cast<std::size_t>(start)));
    std::memcpy(buffer, image.data() + start, *done);
    return FT_OK;
}

// The registry takes ownership; the raw address stays valid until release removes it.
FT_HANDLE adopt(std::unique_ptr<Probe> probe) {
    FT_HANDLE handle = probe.get();
    std::lock_guard guard(registry_lock());
    registry()[handle] = std::move(probe);
    return handle;
}

// The pointer is returned after the lock is dropped.
Probe* find(FT_HANDLE handle) {
    std::lock_guard guard(registry_lock());
    const auto found = registry().find(handle);
    return found == registry().end() ? nullptr : found->second.get();
}

// The probe is moved out before the entry is erased, so it is destroyed by the caller, outside the
// lock.
std::unique_ptr<Probe> release(FT_HANDLE handle) {
    std::lock_guard guard(registry_lock());
    const auto found = registry().find(handle);
    if (found == registry().end()) return nullptr;
    std::unique_ptr<Probe> probe = std::move(found->second);
    registry().erase(found);
    return probe;
}

}  // namespace kestrel::companion::ftdi
