// SPDX-License-Identifier: MIT
// The exported D2XX-shaped functions: each checks its handle and arguments
// and hands over to the open probe. What the SDK never calls answers
// FT_NOT_SUPPORTED; it is exported so that the SDK's binding is complete.
// The declarations come first, so that the exported names are the ones they give.
#pragma GCC visibility push(default)
#include "d2xx.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <ftdi.h>

#include "probe.h"
#include "probe_scan.h"

namespace {

using namespace kestrel::companion::ftdi;

// No exception may cross into a C caller; a failed allocation is the one these bodies can meet.
template <typename Body>
FT_STATUS guarded(Body body) noexcept {
    // Each exported body runs inside this wrapper, so the function always returns a status to its
    // C caller instead of letting an exception reach a noexcept boundary, where it would end the
    // process.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return FT_INSUFFICIENT_RESOURCES;
    } catch (...) {
        // Any other exception is reported as a generic I/O failure.
        return FT_IO_ERROR;
    }
}

// Every call that takes a handle goes through here: the handle is looked up among the open probes,
// and an unknown or already closed handle answers FT_INVALID_HANDLE without running the body.
template <typename Body>
FT_STATUS with_probe(FT_HANDLE handle, Body body) noexcept {
    return guarded([&] {
        Probe* probe = find(handle);
        return probe ? body(*probe) : FT_INVALID_HANDLE;
    });
}

// The caller's buffer must hold FT_LIST_TEXT_BYTES bytes. Longer text is cut to 63 characters and
// is always terminated; for example, a 70-character description arrives as its first 63 characters
// followed by '\0'.
void copy_text(const std::string& text, void* into) {
    const std::size_t count = std::min<std::size_t>(text.size(), FT_LIST_TEXT_BYTES - 1);
    std::memcpy(into, text.data(), count);
    static_cast<char*>(into)[count] = '\0';
}

// The description is chosen only when the FT_OPEN_BY_DESCRIPTION bit is set; any other flags,
// including neither bit, list the serial text.
const std::string& listed_text(const FoundProbe& probe, std::uint32_t flags) {
    return (flags & FT_OPEN_BY_DESCRIPTION) ? probe.description : probe.serial_text;
}

// Every call scans the bus afresh. The flag bits are tested in order (count, then by index, then
// all), and the first one set decides. If ftdi_new fails, the scan gets a null context and finds
// nothing, so the count comes back as 0.
FT_STATUS list_devices(void* first, void* second, std::uint32_t flags) {
    ContextOwner context(ftdi_new());
    ProbeScan scan(context.get());
    const auto& probes = scan.probes();
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!first) return FT_INVALID_PARAMETER;
        *static_cast<std::uint32_t*>(first) = static_cast<std::uint32_t>(probes.size());
        return FT_OK;
    }
    if (flags & FT_LIST_BY_INDEX) {
        // The first argument is the index itself, so index 0 arrives as a null pointer.
        const auto index = reinterpret_cast<std::uintptr_t>(first);
        if (!second) return FT_INVALID_PARAMETER;
        // With two probes attached, index 2 answers FT_DEVICE_NOT_FOUND; indices 0 and 1 are
        // copied.
        if (index >= probes.size()) return FT_DEVICE_NOT_FOUND;
        copy_text(listed_text(probes[index], flags), second);
        return FT_OK;
    }
    if (flags & FT_LIST_ALL) {
        if (!first) return FT_INVALID_PARAMETER;
        // The caller's array of text buffers ends with a null entry; nothing is written past it.
        auto** texts = static_cast<char**>(first);
        std::size_t written = 0;
        // Writing stops at whichever ends first, the probes or the caller's buffers. With three
        // probes and two buffers before the null entry, two texts are written.
        while (written < probes.size() && texts[written]) {
            copy_text(listed_text(probes[written], flags), texts[written]);
            ++written;
        }
        // The count reported is every probe found, which may exceed the number of texts written.
        if (second) *static_cast<std::uint32_t*>(second) = static_cast<std::uint32_t>(probes.size());
        return FT_OK;
    }
    // No list flag set: nothing to do.
    return FT_INVALID_PARAMETER;
}

}  // namespace

extern "C" {

// The argument is read as text, either a serial or a description according to flags; Probe::open
// checks both.
FT_STATUS FT_OpenEx(void* argument, uint32_t flags, FT_HANDLE* handle) {
    return guarded([&] {
        if (!handle) return FT_INVALID_PARAMETER;
        std::unique_ptr<Probe> probe;
        const FT_STATUS status = Probe::open(static_cast<const char*>(argument), flags, probe);
        // The caller's handle is written only on success; the value written is the probe's
        // address, registered so that later calls accept it.
        if (status == FT_OK) *handle = adopt(std::move(probe));
        return status;
    });
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    // The probe taken out of the registry is destroyed at the end of this expression, which closes
    // its USB device. A second close of the same handle finds nothing and answers
    // FT_INVALID_HANDLE.
    return guarded([&] { return release(handle) ? FT_OK : FT_INVALID_HANDLE; });
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t bytes, uint32_t* done) {
    return with_probe(handle, [&](Probe& probe) { return probe.read(static_cast<uint8_t*>(buffer), bytes, done); });
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, uint32_t bytes, uint32_t* done) {
    return with_probe(handle,
                      [&](Probe& probe) { return probe.write(static_cast<const uint8_t*>(buffer), bytes, done); });
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    return with_probe(handle, [&](Probe& probe) { return probe.purge(mask); });
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return with_probe(handle, [&](Probe& probe) { return probe.reset(); });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* bytes_waiting) {
    return with_probe(handle, [&](Probe& probe) { return probe.queue_status(bytes_waiting); });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    // Only stores the values; they take effect on the next read or write.
    return with_probe(handle, [&](Probe& probe) { return probe.set_time_outs(read_ms, write_ms); });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    return with_probe(handle, [&](Probe& probe) { return probe.set_latency(milliseconds); });
}

FT_STATUS FT_ListDevices(void* first, void* second, uint32_t flags) {
    return guarded([&] { return list_devices(first, second, flags); });
}

FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t* buffer, uint32_t bytes, uint32_t* done) {
    return with_probe(handle, [&](Probe& probe) { return probe.read_user_area(buffer, bytes, done); });
}

// Entry points the SDK never uses ignore their arguments and always answer FT_NOT_SUPPORTED.
FT_STATUS FT_Open(int, FT_HANDLE*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetBaudRate(FT_HANDLE, uint32_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE, uint8_t, uint8_t, uint8_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetFlowControl(FT_HANDLE, uint16_t, uint8_t, uint8_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetDtr(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_ClrDtr(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetRts(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_ClrRts(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_GetModemStatus(FT_HANDLE, uint32_t*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_SetChars(FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_EE_UAWrite(FT_HANDLE, uint8_t*, uint32_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_EE_Program(FT_HANDLE, void*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_EE_Read(FT_HANDLE, void*) { return FT_NOT_SUPPORTED; }

}  // extern "C"
