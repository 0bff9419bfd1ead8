// SPDX-License-Identifier: MIT
#include "sdk/connecting.h"

#include <charconv>
#include <memory>
#include <optional>

#include "device/interface_requests.h"
#include "firmware/firmware_update.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "sdk/connection_table.h"
#include "sdk/debug_properties.h"
#include "sdk/error_texts.h"
#include "sdk/library.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"
#include "sdk/with_session.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;
namespace ports = link::ports;
using support::concat;

// Identifiers recorded for a handle and addresses taken from callers are cut to this many
// characters.
constexpr std::size_t k_max_identifier = 255;

// What a connection to an opened port is recorded as.
struct OpenedPort {
    std::int32_t port_type = 0;
    std::uint8_t medium = 0;
    std::string identifier;
};

// Opens the port through the port manager, then names the connection by port kind: Ethernet by its
// secondary id, USB by its unique id, serial by "COM" and its COM number, so number 3 gives
// "COM3"; any other kind gives nullopt.
std::optional<OpenedPort> open_port(link::Link& link, int port) {
    if (!library().ports.open_programmer_port(link, port)) return std::nullopt;
    const ports::PortRecord& record = library().ports.port_record(port);
    const auto medium = static_cast<std::uint8_t>(link.medium());
    switch (ports::kind_of_port(port)) {
        case ports::PortKind::ethernet: return OpenedPort{k_port_ethernet, medium, record.secondary_id};
        case ports::PortKind::usb: return OpenedPort{k_port_usb, medium, record.unique_id};
        case ports::PortKind::serial:
            return OpenedPort{k_port_serial, medium, concat("COM", ports::com_port_number(port))};
        case ports::PortKind::other: break;
    }
    return std::nullopt;
}

// A session whose link speaks to a Kestrel programmer, before any port is open.
std::unique_ptr<Session> new_programmer_session() {
    auto session = std::make_unique<Session>(0, library().transports);
    session->link.carrier().set_message_sink(&library().messages);
    session->link.set_kind(link::LinkKind::kestrel);
    session->link.set_subkind(link::k_subkind_kestrel);
    return session;
}

// The new session takes the handle's slot (a connection to the same port
// that was open there is replaced by it).
Session& record_connection(std::int32_t handle, const OpenedPort& opened, std::unique_ptr<Session> session) {
    Kestrel_Data_Array_type& record = connection_record(handle);
    // The slot's stored error is cleared, so an error left by an earlier connection in this slot
    // does not outlive it.
    setKestrelDllLayerErrorCode(handle, 0);
    session->handle = handle;
    session->port_type = opened.port_type;
    session->identifier = opened.identifier.substr(0, k_max_identifier);
    record.medium = opened.medium;
    // Assigning over the record's session destroys any session that held the slot before; the
    // returned reference lives only as long as the record keeps this session.
    record.session = std::move(session);
    return *record.session;
}

// The identity line every programmer answers request 0x20 with:
// "K&X,<model code>,<device information>,...". Malformed when its model code
// is not a number.
struct IdentityFields {
    std::int32_t model_code = 0;
    std::string information;
};

// Splits the reply at commas into at most three trimmed fields and parses the second as the model
// code: "K&X, 1234 ,ABC,x" gives 1234 and "ABC", and anything after the third field is ignored.
support::Outcome<IdentityFields> read_identity_fields(link::Link& link) {
    const auto reply = device::device_information_text(link);
    if (!reply) return reply.fault();
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 3) {
        const std::size_t comma = reply->find(',', start);
        fields.emplace_back(support::trimmed(std::string_view(*reply).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A reply with no comma, an empty one included, yields a single field and is malformed.
    if (fields.size() < 2) return support::Fault::malformed;
    IdentityFields identity;
    const std::string& model = fields[1];
    const auto [end, error] = std::from_chars(model.data(), model.data() + model.size(), identity.model_code);
    // The whole field must be a number in int32 range: "12a" stops early and an over-large value
    // reports out of range, so both are malformed.
    if (error != std::errc() || end != model.data() + model.size()) return support::Fault::malformed;
    if (fields.size() > 2) identity.information = fields[2];
    return identity;
}

// A connection whose programmer does not say who it is gives its handle back
// (whatever the fault, the caller sees contact lost). The session is gone
// when this returns false.
bool adopt_identity(Session& session, bool keep_information) {
    // On failure the record's pointer is reset, destroying the very session the caller passed in,
    // so the caller must stop using that reference.
    const auto identity = read_identity_fields(session.link);
    if (!identity) {
        const std::int32_t handle = session.handle;
        connection_record(handle).session.reset();
        setKestrelDllLayerErrorCode(handle, k_contact_lost);
        return false;
    }
    session.model_code = identity->model_code;
    // connect_port passes true and keeps the device information; connect_by_port_type passes
    // false, keeping only the model code.
    if (keep_information) session.device_information = identity->information;
    return true;
}

// Skip mode leaves the interface unidentified; force mode also sets the force flag, which nothing
// here clears; every other mode announces, marks no update done and runs identification with any
// firmware update on the link.
void identify_interface(link::Link& link) {
    const FirmwareUpdateMode mode = library_settings().firmware_update_mode;
    if (mode == FirmwareUpdateMode::skip_identification) return;
    link::identification::Identification& identification = library().ports.identification();
    if (mode == FirmwareUpdateMode::force_update) identification.set_force_update(true);
    identification.set_announce(true);
    identification.set_update_done(false);
    library().firmware.identify_and_update(link);
}

void trace_port_not_found(const char* number, std::string_view port_name) {
    KESTREL_TRACE(concat("Error ", number, " - Specified port not found. Specify INTERFACE and PORT. (Port=",
                         port_name, ")"));
    setKestrelDllLayerErrorCode(0, k_cannot_connect);
}

// Steps run in order: find the named port, open it on a fresh session, choose a handle, record the
// session there, make it the current handle, then read the identity and identify the interface. A
// port that cannot be found or opened leaves k_cannot_connect on handle 0; every failure returns
// 0.
std::int32_t connect_port(std::string_view port_name) {
    library().ports.ensure_port_table();
    const std::optional<int> port = library().ports.find_port(port_name, ports::k_class_kestrel, 0, true);
    if (!port) {
        trace_port_not_found("7754", port_name);
        return 0;
    }
    KESTREL_TRACE(concat("portnum chosen = ", *port));
    if (ports::kind_of_port(*port) == ports::PortKind::other) {
        trace_port_not_found("7753", port_name);
        return 0;
    }
    std::unique_ptr<Session> session = new_programmer_session();

    const std::optional<OpenedPort> opened = open_port(session->link, *port);
    KESTREL_TRACE(concat("valid_open = ", support::upper_true_false(opened.has_value())));
    if (!opened) {
        setKestrelDllLayerErrorCode(0, k_cannot_connect);
        return 0;
    }
    std::int32_t handle = getConnectionHandle(opened->port_type, opened->identifier);
    KESTREL_TRACE(concat("getConnectionHandle: handle = ", handle));
    // No free handle, or an exception inside the search, gives 0 here, and the unrecorded session
    // is destroyed on return.
    if (handle == 0) return 0;

    Session& connected = record_connection(handle, *opened, std::move(session));
    set_kestrel_handle(handle);
    if (trace::on()) mark_connect_in_device_log(connected);
    if (!adopt_identity(connected, true)) return 0;
    identify_interface(connected.link);
    // started is set only after identification, so a connection whose identity read failed never
    // reaches this point.
    connected.started = true;
    return handle;
}

// The handle stays valid: the programmer answers, but its firmware may be
// half-updated, which the caller needs to know before relying on it.
void report_firmware_update(std::int32_t handle) {
    firmware::FirmwareUpdates& updates = library().firmware;
    // connectToKestrelInternal clears the flag before connecting, so a set flag here was raised
    // during this connection; clearing it afterwards keeps it from being reported twice.
    if (!updates.update_occurred()) return;
    KESTREL_TRACE("A firmware update occurred while connecting to this Kestrel.");
    setKestrelDllLayerErrorCode(0, k_firmware_update_failed);
    if (handle != 0) setKestrelDllLayerErrorCode(handle, k_firmware_update_failed);
    updates.clear_update_occurred();
}

// Only space and tab count as blanks in port lists; any other character is part of a name.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Any exception from initialization, connecting or the firmware report is traced and turns into
// handle 0.
std::int32_t connectToKestrelInternal(std::string_view port_name) {
    KESTREL_TRACE_ROUTINE(concat("Internal: connectToKestrelInternal(", port_name, ")"));
    std::int32_t handle = 0;
    try {
        ensure_initialized();
        library().firmware.clear_update_occurred();
        handle = connect_port(port_name);
        report_firmware_update(handle);
    } catch (const std::exception& error) {
        KESTREL_TRACE(concat("EXCEPTION : ", error.what()));
        handle = 0;
    }
    KESTREL_TRACE(concat("Handle = ", handle));
    return handle;
}

// Three passes pick the handle: a session with the same port type and identifier is reused, else
// the first slot up to the highest in use whose record is not open, else one past it. With 1 and 3
// open and 2 free, 2 is returned; with 1 to 3 open, 4 is returned and becomes the highest; at
// k_max_handle with every slot taken, 0.
std::int32_t getConnectionHandle(std::int32_t port_type, std::string_view identifier) {
    KESTREL_TRACE_ROUTINE(
        concat("Internal: getConnectionHandle(port_type=", port_type, " device_identifier=", identifier, ")"));
    std::int32_t handle = 0;
    try {
        ensure_initialized();
        const std::int32_t highest = highest_handle_in_use();
        for (std::int32_t h = 1; h <= highest && handle == 0; ++h) {
            const Session* session = session_of(h);
            if (session && session->port_type == port_type && session->identifier == identifier) {
                handle = h;
                KESTREL_TRACE(concat("Found existing connection handle ", h));
            }
        }
        for (std::int32_t h = 1; h <= highest && handle == 0; ++h) {
            if (!connection_record(h).open()) {
                handle = h;
                KESTREL_TRACE(concat("Next empty handle is ", h));
            }
        }
        if (handle == 0 && highest < k_max_handle) {
            handle = highest + 1;
            set_highest_handle_in_use(handle);
        }
    } catch (...) {
        KESTREL_TRACE("Exception occurred");
        handle = 0;
    }
    KESTREL_TRACE(concat("Result = ", handle));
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
            // A quote with no closing quote takes the rest of the list as its entry.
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
        // Anything other than a comma here, such as a name right after a closing quote, simply
        // starts the next entry.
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

// The array lives in the library state, so the pointer connect_multiple hands out stays valid
// after it returns and is overwritten by the next call.
std::array<std::int32_t, 100>& multiple_connect_handles() { return library().multiple_connect_handles; }

bool disconnect_handle(std::int32_t handle) {
    if (!is_valid_handle(handle)) {
        KESTREL_TRACE(concat("Invalid handle if not between 1 .. ", k_max_handle));
        return false;
    }
    // Moving the session out empties the record before the highest handle is recomputed below; the
    // session itself is destroyed when this function returns.
    std::unique_ptr<Session> session = std::move(connection_record(handle).session);
    const bool was_open = session != nullptr;
    // The serial port stays open between calls; disconnecting is what closes it.
    if (session && session->port_type == k_port_serial) library().transports.serial.close();
    // Only removing the highest handle lowers it, to the nearest open handle below: with 2 and 5
    // open, disconnecting 5 makes 2 the highest; with none below, 0.
    if (handle == highest_handle_in_use()) {
        std::int32_t highest = 0;
        for (std::int32_t h = handle - 1; h >= 1 && highest == 0; --h) {
            if (connection_record(h).open()) highest = h;
        }
        set_highest_handle_in_use(highest);
    }
    return was_open;
}

void close_all_connections() {
    // Slot 0 is included, so its error is cleared too, though its device log is never dumped.
    for (std::int32_t n = 0; n <= k_max_handle; ++n) {
        Kestrel_Data_Array_type& record = connection_record(n);
        if (trace::on() && n != 0 && record.open()) {
            with_session(n, [] {}, dump_device_log);
        }
        record.session.reset();
        record.dll_error = 0;
    }
    // After the sessions go, the port table is marked for rebuilding, USB devices and the serial
    // port are closed, and the initialized flag is cleared.
    library().ports.set_table_built(false);
    library_settings().usb_left_closed = false;
    library().ports.close_usb_devices(false);
    library().transports.serial.close();
    library_state().initialized = false;
}

void rebuild_port_table() {
    // Clearing the built flag first makes ensure_port_table build the table again rather than keep
    // the old one.
    library().ports.set_table_built(false);
    library().ports.ensure_port_table();
}

std::int32_t count_autodetected_kestrels() {
    KESTREL_TRACE_ROUTINE("Internal: internal_query_number_of_autodetected_kestrels");
    std::int32_t count = 0;
    try {
        library().ports.ensure_port_table();
        count = library().ports.autodetected_count();
    } catch (const std::exception& error) {
        KESTREL_TRACE(concat("EXCEPTION : ", error.what()));
        count = 0;
    }
    return count;
}

const char* autodetected_kestrel_information(std::int32_t index, std::int32_t information_type) {
    // The index counts from 1 up to the number found now; counting may build the port table.
    if (index <= 0 || count_autodetected_kestrels() < index) {
        setKestrelDllLayerErrorCode(0, k_invalid_autodetect_index);
        return "";
    }
    if (information_type < 1 || information_type > 3) {
        setKestrelDllLayerErrorCode(0, k_invalid_information_type);
        return "";
    }
    return return_string(library().ports.autodetected_information(index, information_type));
}

// The handle list is handed out before parsing, so the caller gets it even on failure;
// number_of_opens counts entries tried, not successes. An empty list or more than 100 entries
// tries nothing and returns false; otherwise every entry is tried even after one fails, a failed
// one leaving 0 in its place.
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
        KESTREL_TRACE(concat("Exception Occured!!!! : message=", error.what()));
        result = false;
    }
    KESTREL_TRACE(concat("Number of Kestrel Opens Attempted=", *number_of_opens));
    return result;
}

namespace {

std::optional<OpenedPort> open_ethernet_by_identifier(link::Link& link, std::int32_t identifier_type,
                                                      std::string_view identifier) {
    std::string address;
    // Types 1 and 3 take the text as the address; type 2 looks it up by programmer name; any other
    // type leaves it empty and fails.
    if (identifier_type == 1 || identifier_type == 3) {
        address = std::string(identifier.substr(0, k_max_identifier));
    } else if (identifier_type == 2) {
        library().ports.find_programmer_by_name(identifier, address, k_max_identifier);
    }
    if (address.empty() || !library().ports.open_programmer_at(link, address)) return std::nullopt;
    // The medium recorded is slot 0's; connect_by_port_type replaces it with the handle's own.
    return OpenedPort{k_port_ethernet, connection_record(0).medium, address};
}

// Type 2 names the device by its serial text, type 1 by the network address
// it reported over USB; anything else is a port name.
std::optional<OpenedPort> open_usb_by_identifier(link::Link& link, std::int32_t identifier_type,
                                                 std::string_view identifier) {
    std::string serial_text;
    if (identifier_type == 2) {
        serial_text = std::string(identifier.substr(0, k_max_identifier));
    } else if (identifier_type == 1) {
        serial_text = library().ports.usb_programmer_with_address(identifier);
    } else if (const std::optional<int> port =
                   library().ports.find_port(identifier, ports::k_class_kestrel, link::k_subkind_kestrel, false)) {
        serial_text = library().ports.port_record(*port).unique_id;
    }
    if (serial_text.empty() || !library().ports.open_programmer_on_usb(link, serial_text)) return std::nullopt;
    return OpenedPort{k_port_usb, static_cast<std::uint8_t>(link.medium()), serial_text};
}

// Opens the COM port number held in the library state, ignoring any identifier; the device name
// read over the link becomes the identifier, so reconnecting to the same named device finds its
// earlier handle.
std::optional<OpenedPort> open_serial_by_com_port(link::Link& link) {
    if (!library().ports.open_programmer_on_com_port(link, library_state().com_port_number)) return std::nullopt;
    const std::string name = device::device_name(link).value_or("");
    try {
        // A link check that throws CommandException turns into a failed open; other exceptions
        // pass to the caller.
        link.check_link();
    } catch (const link::CommandException&) {
        return std::nullopt;
    }
    return OpenedPort{k_port_serial, 0, name.substr(0, k_max_identifier)};
}

}  // namespace

std::int32_t connect_by_port_type(std::int32_t port_type, std::int32_t identifier_type, const char* identifier) {
    library().ports.ensure_port_table();
    std::unique_ptr<Session> session = new_programmer_session();

    std::optional<OpenedPort> opened;
    // Trimmed once here, so the address opened and the identifier recorded
    // for the handle are the same text and a padded address finds its connection.
    const std::string_view wanted = support::trimmed(identifier);
    // A port type matching none of the three leaves opened empty, so it fails like a port that
    // would not open.
    if (port_type == k_port_ethernet) opened = open_ethernet_by_identifier(session->link, identifier_type, wanted);
    if (port_type == k_port_serial) opened = open_serial_by_com_port(session->link);
    if (port_type == k_port_usb) opened = open_usb_by_identifier(session->link, identifier_type, wanted);
    if (!opened) {
        setKestrelDllLayerErrorCode(0, k_cannot_connect);
        return 0;
    }
    std::int32_t handle = getConnectionHandle(port_type, opened->identifier);
    if (handle == 0) return 0;
    // This older path keeps the medium the record already held.
    opened->medium = connection_record(handle).medium;
    session->link.set_medium(static_cast<ports::Medium>(opened->medium));
    Session& connected = record_connection(handle, *opened, std::move(session));
    // Here the session is marked started before its identity is read, and no interface
    // identification or firmware update runs.
    connected.started = true;
    set_kestrel_handle(handle);
    return adopt_identity(connected, false) ? handle : 0;
}

// The address text is cut to 255 characters before the port manager uses it.
void use_local_address(const char* address) { library().ports.use_network_card(std::string(address).substr(0, 255)); }

}  // namespace kestrel::sdk
