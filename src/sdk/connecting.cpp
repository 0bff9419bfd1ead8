// SPDX-License-Identifier: MIT
#include "sdk/connecting.h"

#include "link/link_status.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;
using support::concat;

// Port names resolve through the port manager, which lists the ports that the
// transports enumerate. No transport enumerates ports in this build yet, so
// every name is reported as not found.
std::int32_t connect_port(std::string_view port_name) {
    link::set_HS_ERROR(link::k_link_good);
    if (trace::on()) {
        trace::write_line(
            concat("Error 7754 - Specified port not found. Specify INTERFACE and PORT. (Port=", port_name, ")"));
    }
    setKestrelDllLayerErrorCode(0, k_cannot_connect);
    return 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::int32_t connectToKestrelInternal(std::string_view port_name) {
    if (trace::on()) trace::enter_routine(concat("Internal: connectToKestrelInternal(", port_name, ")"));
    std::int32_t handle = 0;
    try {
        ensure_initialized();
        handle = connect_port(port_name);
    } catch (const std::exception& error) {
        if (trace::on()) trace::write_line(concat("EXCEPTION : ", error.what()));
        handle = 0;
    }
    if (trace::on()) trace::write_line(concat("Handle = ", handle));
    trace::leave_routine();
    return handle;
}

std::int32_t getConnectionHandle(std::int32_t port_type, std::string_view identifier) {
    if (trace::on()) {
        trace::enter_routine(
            concat("Internal: getConnectionHandle(port_type=", port_type, " device_identifier=", identifier, ")"));
    }
    std::int32_t handle = 0;
    try {
        ensure_initialized();
        const std::int32_t highest = highest_handle_in_use();
        for (std::int32_t h = 1; h <= highest && handle == 0; ++h) {
            const Kestrel_Data_Array_type& record = connection_record(h);
            if (record.open && record.port_type == port_type && record.identifier == identifier) {
                handle = h;
                if (trace::on()) trace::write_line(concat("Found existing connection handle ", h));
            }
        }
        for (std::int32_t h = 1; h <= highest && handle == 0; ++h) {
            if (!connection_record(h).open) {
                handle = h;
                if (trace::on()) trace::write_line(concat("Next empty handle is ", h));
            }
        }
        if (handle == 0 && highest < k_max_handle) {
            handle = highest + 1;
            set_highest_handle_in_use(handle);
        }
    } catch (...) {
        if (trace::on()) trace::write_line("Exception occurred");
        handle = 0;
    }
    if (trace::on()) trace::write_line(concat("Result = ", handle));
    trace::leave_routine();
    return handle;
}

std::vector<std::string> split_port_list(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t i = 0;
    const std::size_t n = list.size();
    auto skip_blanks = [&] {
        while (i < n && is_blank(list[i])) ++i;
    };
    skip_blanks();
    if (i == n) return entries;
    while (true) {
        std::string entry;
        if (i < n && list[i] == '"') {
            const std::size_t close = list.find('"', i + 1);
            const std::size_t end = close == std::string_view::npos ? n : close;
            entry.assign(list.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? n : close + 1;
        } else {
            while (i < n && list[i] != ',' && !is_blank(list[i])) entry.push_back(list[i++]);
        }
        entries.push_back(std::move(entry));
        skip_blanks();
        if (i == n) break;
        if (list[i] == ',') {
            ++i;
            skip_blanks();
            // A trailing comma still separates: the empty entry after it counts.
            if (i == n) {
                entries.emplace_back();
                break;
            }
        }
    }
    return entries;
}

std::array<std::int32_t, 100>& multiple_connect_handles() {
    static auto* handles = new std::array<std::int32_t, 100>{};
    return *handles;
}

bool disconnect_handle(std::int32_t handle) {
    if (!is_valid_handle(handle)) {
        if (trace::on()) trace::write_line(concat("Invalid handle if not between 1 .. ", k_max_handle));
        return false;
    }
    Kestrel_Data_Array_type& record = connection_record(handle);
    const bool was_open = record.open;
    record.open = false;
    if (handle == highest_handle_in_use()) {
        std::int32_t highest = 0;
        for (std::int32_t h = handle - 1; h >= 1 && highest == 0; --h) {
            if (connection_record(h).open) highest = h;
        }
        set_highest_handle_in_use(highest);
    }
    return was_open;
}

void close_all_connections() {
    for (std::int32_t n = 0; n <= k_max_handle; ++n) {
        Kestrel_Data_Array_type& record = connection_record(n);
        record.open = false;
        record.dll_error = 0;
    }
    library_settings().usb_left_closed = false;
    library_state().initialized = false;
}

std::int32_t count_autodetected_kestrels() {
    if (trace::on()) trace::enter_routine("Internal: internal_query_number_of_autodetected_kestrels");
    // USB and Ethernet programmers join the count as their transports enumerate them.
    const std::int32_t count = 0;
    trace::leave_routine();
    return count;
}

const char* autodetected_kestrel_information(std::int32_t index, std::int32_t information_type) {
    if (index <= 0 || count_autodetected_kestrels() < index) {
        setKestrelDllLayerErrorCode(0, k_invalid_autodetect_index);
        return "";
    }
    if (information_type < 1 || information_type > 3) {
        setKestrelDllLayerErrorCode(0, k_invalid_information_type);
        return "";
    }
    return "";
}

bool connect_multiple(const char* port_names, std::int32_t** handles, std::int32_t* number_of_opens) {
    bool result = false;
    *number_of_opens = 0;
    std::array<std::int32_t, 100>& list = multiple_connect_handles();
    *handles = list.data();
    try {
        const std::vector<std::string> entries = split_port_list(port_names);
        if (!entries.empty() && entries.size() <= list.size()) {
            *number_of_opens = static_cast<std::int32_t>(entries.size());
            result = true;
            for (std::size_t k = 0; k < entries.size(); ++k) {
                list[k] = connectToKestrelInternal(entries[k]);
                if (list[k] == 0) result = false;
            }
        }
    } catch (const std::exception& error) {
        if (trace::on()) trace::write_line(concat("Exception Occured!!!! : message=", error.what()));
        result = false;
    }
    if (trace::on()) trace::write_line(concat("Number of Kestrel Opens Attempted=", *number_of_opens));
    return result;
}

std::int32_t connect_by_port_type(std::int32_t, std::int32_t, const char*) {
    link::set_HS_ERROR(link::k_link_good);
    // No transport can open a port in this build: the connect fails as an unopened port does.
    setKestrelDllLayerErrorCode(0, k_cannot_connect);
    return 0;
}

void use_local_address(const char* address) {
    library_settings().local_address = std::string(address).substr(0, 255);
}

}  // namespace kestrel::sdk
