// SPDX-License-Identifier: MIT
#include "sdk/connecting.h"

#include <charconv>
#include <optional>

#include "device/dispatcher.h"
#include "device/interface_requests.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/link_status.h"
#include "link/port_manager.h"
#include "sdk/connection_table.h"
#include "sdk/debug_properties.h"
#include "sdk/error_texts.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "transport/ethernet_discovery.h"
#include "transport/ethernet_transport.h"
#include "transport/serial_transport.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;
namespace ports = link::ports;
namespace dispatcher = device::dispatcher;
namespace ethernet = transport::ethernet;
using support::concat;

constexpr std::uint16_t k_programmer_udp_port = 8738;
constexpr int k_com_baud = 115200;
constexpr std::size_t k_max_identifier = 255;

enum class PortKind { ethernet, usb, serial, other };

PortKind kind_of_port(int port) {
    if (port >= 41 && port <= 99) return PortKind::ethernet;
    if (port >= 101 && port <= 119) return PortKind::usb;
    if (port >= 191 && port <= 229) return PortKind::serial;
    return PortKind::other;
}

// What a connection to an opened port is recorded as.
struct OpenedPort {
    std::int32_t port_type = 0;
    std::uint8_t medium = 0;
    std::string identifier;
};

std::optional<OpenedPort> open_port(int port) {
    const ports::PortRecord& record = ports::port_record(port);
    switch (kind_of_port(port)) {
        case PortKind::ethernet:
            if (dispatcher::open_ethernet(record.secondary_id, k_programmer_udp_port, false) != dispatcher::k_open_ok) {
                return std::nullopt;
            }
            ports::set_current_medium(ports::Medium::ethernet);
            return OpenedPort{k_port_ethernet, static_cast<std::uint8_t>(ports::Medium::ethernet), record.secondary_id};
        case PortKind::usb:
            if (dispatcher::open_usb(port - 100, 1) != dispatcher::k_open_ok) return std::nullopt;
            ports::set_current_medium(ports::Medium::kestrel_usb);
            return OpenedPort{k_port_usb, static_cast<std::uint8_t>(ports::Medium::kestrel_usb), record.unique_id};
        case PortKind::serial:
            if (dispatcher::open_serial(port - 190, k_com_baud) != dispatcher::k_open_ok) return std::nullopt;
            ports::set_current_medium(ports::Medium::serial);
            return OpenedPort{k_port_serial, static_cast<std::uint8_t>(ports::Medium::serial),
                              concat("COM", port - 190)};
        case PortKind::other:
            break;
    }
    return std::nullopt;
}

void record_connection(std::int32_t handle, const OpenedPort& opened) {
    Kestrel_Data_Array_type& record = connection_record(handle);
    record.saved_hs_error = link::k_link_good;
    setKestrelDllLayerErrorCode(handle, 0);
    record.port_type = opened.port_type;
    record.medium = opened.medium;
    record.open = true;
    record.identifier = opened.identifier.substr(0, k_max_identifier);
}

// The identity line every programmer answers request 0x20 with:
// "K&X,<model code>,<device information>,...". Nothing when it cannot be read
// or its model code is not a number.
struct IdentityFields {
    std::int32_t model_code = 0;
    std::string information;
};

std::optional<IdentityFields> read_identity_fields() {
    const auto reply = device::device_information_text();
    if (!reply) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 3) {
        const std::size_t comma = reply->find(',', start);
        fields.emplace_back(support::trimmed(std::string_view(*reply).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() < 2) return std::nullopt;
    IdentityFields identity;
    const std::string& model = fields[1];
    const auto [end, error] = std::from_chars(model.data(), model.data() + model.size(), identity.model_code);
    if (error != std::errc() || end != model.data() + model.size()) return std::nullopt;
    if (fields.size() > 2) identity.information = fields[2];
    return identity;
}

// A connection whose programmer does not say who it is gives its handle back.
bool adopt_identity(std::int32_t handle, bool keep_information) {
    const auto identity = read_identity_fields();
    Kestrel_Data_Array_type& record = connection_record(handle);
    if (!identity) {
        record.open = false;
        record.started = false;
        setKestrelDllLayerErrorCode(handle, k_contact_lost);
        return false;
    }
    record.model_code = identity->model_code;
    if (keep_information) record.device_information = identity->information;
    return true;
}

void identify_interface() {
    const FirmwareUpdateMode mode = library_settings().firmware_update_mode;
    if (mode == FirmwareUpdateMode::skip_identification) return;
    if (mode == FirmwareUpdateMode::force_update) link::identification::set_force_update(true);
    link::identification::set_announce(true);
    link::identification::set_update_done(false);
    link::identification::identify();
}

void trace_port_not_found(const char* number, std::string_view port_name) {
    if (trace::on()) {
        trace::write_line(concat("Error ", number, " - Specified port not found. Specify INTERFACE and PORT. (Port=",
                                 port_name, ")"));
    }
    setKestrelDllLayerErrorCode(0, k_cannot_connect);
}

std::int32_t connect_port(std::string_view port_name) {
    ports::ensure_port_table();
    link::set_HS_ERROR(link::k_link_good);
    ethernet::set_target_port(k_programmer_udp_port);
    const std::optional<int> port = ports::find_port(port_name, ports::k_class_kestrel, 0, true);
    if (!port) {
        trace_port_not_found("7754", port_name);
        return 0;
    }
    if (trace::on()) trace::write_line(concat("portnum chosen = ", *port));
    if (kind_of_port(*port) == PortKind::other) {
        trace_port_not_found("7753", port_name);
        return 0;
    }
    link::set_link_kind(link::LinkKind::kestrel);
    link::set_link_subkind(0);

    const std::optional<OpenedPort> opened = open_port(*port);
    if (trace::on()) trace::write_line(concat("valid_open = ", support::upper_true_false(opened.has_value())));
    if (!opened) {
        setKestrelDllLayerErrorCode(0, k_cannot_connect);
        return 0;
    }
    std::int32_t handle = getConnectionHandle(opened->port_type, opened->identifier);
    if (trace::on()) trace::write_line(concat("getConnectionHandle: handle = ", handle));
    if (handle == 0) return 0;

    record_connection(handle, *opened);
    set_kestrel_handle(handle);
    if (trace::on()) mark_connect_in_device_log(handle);
    if (!adopt_identity(handle, true)) return 0;
    identify_interface();
    connection_record(handle).started = true;
    return handle;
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
    // The serial port stays open between calls; disconnecting is what closes it.
    if (record.port_type == k_port_serial) transport::serial::close();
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
        if (trace::on() && n != 0 && record.open && set_kestrel_handle(n)) dump_device_log(n);
        record.open = false;
        record.dll_error = 0;
    }
    ports::set_table_built(false);
    library_settings().usb_left_closed = false;
    transport::serial::close();
    library_state().initialized = false;
}

void rebuild_port_table() {
    ports::set_table_built(false);
    ports::ensure_port_table();
}

std::int32_t count_autodetected_kestrels() {
    if (trace::on()) trace::enter_routine("Internal: internal_query_number_of_autodetected_kestrels");
    std::int32_t count = 0;
    try {
        ports::ensure_port_table();
        count = ports::autodetected_count();
    } catch (const std::exception& error) {
        if (trace::on()) trace::write_line(concat("EXCEPTION : ", error.what()));
        count = 0;
    }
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
    return return_string(ports::autodetected_information(index, information_type));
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

namespace {

std::optional<OpenedPort> open_ethernet_by_identifier(std::int32_t identifier_type, std::string_view identifier) {
    std::string address;
    if (identifier_type == 1 || identifier_type == 3) {
        address = std::string(identifier.substr(0, k_max_identifier));
    } else if (identifier_type == 2) {
        ethernet::find_kestrel_by_name(identifier, address, k_max_identifier);
    }
    if (address.empty() || dispatcher::open_ethernet(address, k_programmer_udp_port, false) != dispatcher::k_open_ok) {
        return std::nullopt;
    }
    return OpenedPort{k_port_ethernet, connection_record(0).medium, address};
}

std::optional<OpenedPort> open_serial_by_com_port() {
    if (dispatcher::open_serial(library_state().com_port_number, k_com_baud) != dispatcher::k_open_ok) {
        return std::nullopt;
    }
    const std::string name = device::device_name().value_or("");
    try {
        link::check_link();
    } catch (const link::CommandException&) {
        return std::nullopt;
    }
    return OpenedPort{k_port_serial, 0, name.substr(0, k_max_identifier)};
}

}  // namespace

std::int32_t connect_by_port_type(std::int32_t port_type, std::int32_t identifier_type, const char* identifier) {
    ports::ensure_port_table();
    link::set_HS_ERROR(link::k_link_good);
    ethernet::set_target_port(k_programmer_udp_port);
    link::set_link_kind(link::LinkKind::kestrel);
    link::set_link_subkind(0);

    std::optional<OpenedPort> opened;
    if (port_type == k_port_ethernet) opened = open_ethernet_by_identifier(identifier_type, identifier);
    if (port_type == k_port_serial) opened = open_serial_by_com_port();
    // USB programmers are reached once the USB transport exists; until then they do not open.
    if (!opened) {
        setKestrelDllLayerErrorCode(0, k_cannot_connect);
        return 0;
    }
    std::int32_t handle = getConnectionHandle(port_type, opened->identifier);
    if (handle == 0) return 0;
    // This older path keeps the medium the record already held.
    opened->medium = connection_record(handle).medium;
    record_connection(handle, *opened);
    connection_record(handle).started = true;
    set_kestrel_handle(handle);
    return adopt_identity(handle, false) ? handle : 0;
}

void use_local_address(const char* address) {
    const std::string text = std::string(address).substr(0, 255);
    if (!ethernet::bind_local_interface(text)) ethernet::bind_local_interface("");
}

}  // namespace kestrel::sdk
