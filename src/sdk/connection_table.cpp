// SPDX-License-Identifier: MIT
#include "sdk/connection_table.h"

#include "device/dispatcher.h"
#include "link/link_status.h"
#include "link/port_manager.h"
#include "transport/ethernet_transport.h"
#include "sdk/error_texts.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;
using support::concat;

struct ConnectionTable {
    std::array<Kestrel_Data_Array_type, k_max_handle + 1> records;
    std::int32_t current = 0;
    std::int32_t highest = 0;
};

ConnectionTable& table() {
    // Leaked on purpose: the unload path disconnects after static destructors may have run.
    static ConnectionTable* instance = new ConnectionTable;
    return *instance;
}

bool within_table(std::int32_t handle) { return static_cast<std::uint32_t>(handle) <= k_max_handle; }

// Hands the current connection's transport its peer. A record of another
// port type keeps the transport as it is.
bool select_transport(const Kestrel_Data_Array_type& record) {
    link::ports::set_current_medium(static_cast<link::ports::Medium>(record.medium));
    switch (record.port_type) {
        case k_port_usb:
            // USB programmers need the USB transport to pick their device; without it none is selectable.
            return false;
        case k_port_ethernet:
            transport::ethernet::set_target_address(record.identifier);
            device::dispatcher::mark_open(device::dispatcher::CommsMode::ethernet);
            return true;
        case k_port_serial:
            device::dispatcher::mark_open(device::dispatcher::CommsMode::serial);
            return true;
        default:
            return true;
    }
}

bool make_current(std::int32_t handle) {
    ConnectionTable& t = table();
    Kestrel_Data_Array_type& record = t.records[static_cast<std::size_t>(handle)];
    if (is_valid_handle(t.current) && t.current != handle) {
        t.records[static_cast<std::size_t>(t.current)].saved_hs_error = link::HS_ERROR();
        link::set_HS_ERROR(static_cast<std::uint16_t>(record.saved_hs_error));
    }
    t.current = handle;
    return select_transport(record);
}

}  // namespace

Kestrel_Data_Array_type& connection_record(int handle) { return table().records.at(static_cast<std::size_t>(handle)); }

std::int32_t current_handle() { return table().current; }

std::int32_t highest_handle_in_use() { return table().highest; }

void set_highest_handle_in_use(std::int32_t handle) { table().highest = handle; }

void clear_connection_table() {
    for (Kestrel_Data_Array_type& record : table().records) {
        record.open = false;
        record.dll_error = 0;
    }
}

void setKestrelDllLayerErrorCode(std::int32_t handle, std::int32_t code) {
    ConnectionTable& t = table();
    t.records[0].dll_error = code;
    if (within_table(handle)) t.records[static_cast<std::size_t>(handle)].dll_error = code;
}

std::int32_t getKestrelDllLayerErrorCode(std::int32_t handle) {
    const std::int32_t code = table().records[within_table(handle) ? static_cast<std::size_t>(handle) : 0].dll_error;
    if (trace::on()) {
        trace::write_line(concat("Internal: getKestrelDllLayerErrorCode(kestrelHandle=", handle, ") result=", code,
                                 " ErrorString=", sdk_error_text(code), ")"));
    }
    return code;
}

// A handle outside the table has no record of its own; the error its call
// left (-21) is the global one, so that is what counts for it.
bool has_dll_error(std::int32_t handle) {
    return table().records[within_table(handle) ? static_cast<std::size_t>(handle) : 0].dll_error < 0;
}

bool set_kestrel_handle(std::int32_t handle) {
    if (trace::on()) trace::enter_routine(concat("Internal: set_kestrel_handle(kestrelHandle=", handle, ")"));
    bool result = false;
    try {
        if (!is_valid_handle(handle)) {
            if (trace::on()) trace::write_line(concat("The Kestrel handle is invalid: ", handle));
            setKestrelDllLayerErrorCode(handle, k_illegal_handle);
        } else if (!table().records[static_cast<std::size_t>(handle)].open) {
            setKestrelDllLayerErrorCode(handle, k_cannot_connect);
            if (trace::on()) trace::write_line("Error - Handle does not correspond to connected Kestrel");
        } else {
            result = make_current(handle);
        }
    } catch (...) {
        if (trace::on()) trace::write_line("Exception occurred");
        result = false;
    }
    if (trace::on()) {
        trace::write_line(concat("Result = ", support::true_false(result)));
        trace::leave_routine();
    }
    return result;
}

bool wasContactLost(std::int32_t handle) {
    if (trace::on()) trace::enter_routine(concat("Internal: wasContactLost(kestrelHandle=", handle, ")"));
    const bool lost = link::link_failed();
    if (lost) {
        setKestrelDllLayerErrorCode(handle, k_contact_lost);
    } else if (trace::on()) {
        trace::write_line("Connection with specified Kestrel detected.");
    }
    trace::leave_routine();
    return lost;
}

}  // namespace kestrel::sdk
