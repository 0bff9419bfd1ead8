// SPDX-License-Identifier: MIT
#include "sdk/connection_table.h"

#include "sdk/error_texts.h"
#include "sdk/library.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;
using support::concat;

// Every function in this file reaches the one table held in the library object through this;
// nothing here locks, so calls must already hold the API lock.
ConnectionTable& table() { return library().connections; }

// The unsigned cast lets one compare reject both ends: -1 becomes 4294967295, which is above 100,
// while 0 and 100 pass. Unlike is_valid_handle, it accepts 0, the record of the global error.
bool within_table(std::int32_t handle) { return static_cast<std::uint32_t>(handle) <= k_max_handle; }

// A USB programmer's device becomes the USB transport's current one. One that
// is gone stays selectable: its next exchange fails and reports the lost
// contact, which tells the caller more than a silent refusal here would.
bool selectable(Session& session) {
    // The result of selecting the device is discarded, for the reason given above.
    if (session.port_type == k_port_usb) static_cast<void>(session.link.carrier().select_usb_device());
    return true;
}

}  // namespace

// at() throws std::out_of_range for a handle outside 0..100 rather than reading past the array.
Kestrel_Data_Array_type& connection_record(int handle) { return table().records.at(static_cast<std::size_t>(handle)); }

Session* session_of(std::int32_t handle) {
    // Record 0 holds no connection, so only 1..100 can yield a session.
    if (!is_valid_handle(handle)) return nullptr;
    return table().records[static_cast<std::size_t>(handle)].session.get();
}

std::int32_t current_handle() { return table().current; }

std::int32_t highest_handle_in_use() { return table().highest; }

void set_highest_handle_in_use(std::int32_t handle) { table().highest = handle; }

// Destroys each session with its link and clears every error code, record 0 included. The current
// handle, the highest handle and each record's medium are left as they are.
void clear_connection_table() {
    for (Kestrel_Data_Array_type& record : table().records) {
        record.session.reset();
        record.dll_error = 0;
    }
}

link::Link& current_link() {
    Session* session = session_of(table().current);
    // Falls back to the idle link when no handle is current (0) or the current one has been
    // disconnected.
    return session ? session->link : table().idle_link;
}

void setKestrelDllLayerErrorCode(std::int32_t handle, std::int32_t code) {
    ConnectionTable& t = table();
    // Record 0 is written on every call. For handle 5 and code -9, records 5 and 0 both hold -9;
    // for handle 200, only record 0 does.
    t.records[0].dll_error = code;
    if (within_table(handle)) t.records[static_cast<std::size_t>(handle)].dll_error = code;
}

std::int32_t getKestrelDllLayerErrorCode(std::int32_t handle) {
    // An out-of-range handle such as -1 reads record 0, which holds the last code stored for any
    // handle.
    const std::int32_t code = table().records[within_table(handle) ? static_cast<std::size_t>(handle) : 0].dll_error;
    KESTREL_TRACE(concat("Internal: getKestrelDllLayerErrorCode(kestrelHandle=", handle, ") result=", code,
                         " ErrorString=", sdk_error_text(code), ")"));
    return code;
}

// A handle outside the table has no record of its own; the error its call
// left (-21) is the global one, so that is what counts for it.
bool has_dll_error(std::int32_t handle) {
    // Only negative codes count as errors; 0 and any positive value do not.
    return table().records[within_table(handle) ? static_cast<std::size_t>(handle) : 0].dll_error < 0;
}

Session* set_kestrel_handle(std::int32_t handle) {
    KESTREL_TRACE_ROUTINE(concat("Internal: set_kestrel_handle(kestrelHandle=", handle, ")"));
    Session* result = nullptr;
    try {
        if (!is_valid_handle(handle)) {
            KESTREL_TRACE(concat("The Kestrel handle is invalid: ", handle));
            setKestrelDllLayerErrorCode(handle, k_illegal_handle);
        } else if (Session* session = session_of(handle); !session) {
            setKestrelDllLayerErrorCode(handle, k_cannot_connect);
            KESTREL_TRACE("Error - Handle does not correspond to connected Kestrel");
        } else {
            // The current handle changes only once the handle has resolved to an open session, so
            // a refused handle leaves the previous connection current.
            table().current = handle;
            if (selectable(*session)) result = session;
        }
    } catch (...) {
        // Any exception from tracing or from selecting the USB device becomes a null result and
        // never reaches the caller.
        KESTREL_TRACE("Exception occurred");
        result = nullptr;
    }
    KESTREL_TRACE(concat("Result = ", support::true_false(result != nullptr)));
    return result;
}

bool wasContactLost(Session& session) {
    KESTREL_TRACE_ROUTINE(concat("Internal: wasContactLost(kestrelHandle=", session.handle, ")"));
    // When the link has failed, -9 is stored both for this handle and globally.
    const bool lost = session.link.failed();
    if (lost) {
        setKestrelDllLayerErrorCode(session.handle, k_contact_lost);
    } else {
        KESTREL_TRACE("Connection with specified Kestrel detected.");
    }
    return lost;
}

}  // namespace kestrel::sdk
