// SPDX-License-Identifier: MIT
#include "sdk/special_features.h"

#include <cstring>
#include <string>

#include <array>
#include <set>

#include "KestrelControlSDK.h"
#include "device/command_set.h"
#include "device/json_channel.h"
#include "firmware/update_progress.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "platform/process_info.h"
#include "sdk/connection_table.h"
#include "sdk/image_file_features.h"
#include "sdk/key_features.h"
#include "sdk/library.h"
#include "sdk/result_features.h"
#include "sdk/library.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

// The header names the same numbers for hosts; the two lists must never drift apart.
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_HOME_PATH) == feature::k_home_path);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_PROGRESS_CALLBACK) == feature::k_progress_callback);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_FIRMWARE_UPDATE_MODE) == feature::k_firmware_update_mode);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_DISCOVERY_NAME_FILTER) == feature::k_ethernet_name_filter);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_CLOSE_USB) == feature::k_close_usb_devices);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_NO_DISCOVERY) == feature::k_no_network_discovery);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_OPEN_TRACE) == feature::k_open_trace);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_DEVICE_INFORMATION) == feature::k_device_information);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_DISCOVERY_REPLIES) == feature::k_discovery_replies);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_SET_FEATURE) == feature::k_feature_set);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_QUERY_FEATURE) == feature::k_feature_query);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_TOGGLE_POWER) == feature::k_toggle_power);
static_assert(static_cast<std::uint32_t>(KESTREL_FEATURE_TARGET_SECURITY) == feature::k_target_security_code);

namespace {

namespace trace = support::trace;

// The most characters of the caller's home path text that are read; LibrarySettings carries the
// same bound for the stored override.
constexpr std::size_t k_max_home_path = 255;

// Fills a caller's char* out-parameter. Callers below write nullptr first, so an early failure
// leaves the caller's variable null rather than untouched.
void store_text(void* reference, const char* text) { *static_cast<const char**>(reference) = text; }

bool set_home_path(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    // Reading stops at 255 characters even when the caller's text has no terminating zero byte
    // there.
    library_settings().home_path_override = reference_text(call.reference1, k_max_home_path);
    // An empty override passes an empty folder down, not the module directory that
    // companion_folder() would fall back to. A set path such as "C:/kit/home.ini" gives "C:/kit"
    // for both the firmware and the USB-driver lookups.
    const std::string folder = library_settings().home_path_override.empty() ? std::string() : companion_folder();
    library().ports.identification().set_firmware_folder_override(folder);
    library().ports.set_usb_driver_folder(folder);
    return true;
}

bool set_progress_callback(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    // Here reference1 carries a function pointer, not data. It is stored in the settings and also
    // wrapped for the firmware progress reporter.
    const auto callback = reinterpret_cast<ProgressCallback>(call.reference1);
    library_settings().progress_callback = callback;
    // Each string_view is copied into a std::string, so the host receives a zero-terminated text
    // that lives for the duration of its callback.
    library().firmware.progress().set_sink(
        [callback](std::string_view text) { callback(std::string(text).c_str()); });
    return true;
}

bool set_firmware_update_mode(const SpecialFeatureCall& call) {
    // Only a set call with value1 of 0, 1 or 2 (the three FirmwareUpdateMode values) is taken. A
    // query, or 3 and above, changes nothing and returns false.
    if (!call.set_feature || call.value1 >= 3) return false;
    library_settings().firmware_update_mode = static_cast<FirmwareUpdateMode>(call.value1);
    return true;
}

bool set_ethernet_name_filter(const SpecialFeatureCall& call) {
    // A query does nothing and returns false. A set switches the USB match filter on whatever
    // value1 holds.
    if (call.set_feature) library().ports.set_usb_match_filter(true);
    return call.set_feature;
}

// The flag is recorded in the settings before the devices are closed; the call reports false
// whatever happened.
bool close_usb_devices() {
    library_settings().usb_left_closed = true;
    library().ports.close_usb_devices(true);
    return false;
}

// Discovery is switched off and the call reports false; there is no way back through this feature.
bool switch_off_network_discovery() {
    library().ports.set_network_discovery_enabled(false);
    return false;
}

bool open_trace(const SpecialFeatureCall& call) {
    // value1 0 with a path opens that file, and value1 1 opens the default trace file. Any other
    // combination, including 0 without a path, returns false without opening anything.
    if (call.value1 == 0 && call.reference1) {
        trace::open_file(static_cast<const char*>(call.reference1));
    } else if (call.value1 == 1) {
        trace::open_file(k_default_trace_file);
    } else {
        return false;
    }
    // When the file did not open, tracing stays off and neither the version line nor the
    // command-line line is written.
    if (!trace::on()) return false;
    trace::write_line(support::concat("KestrelControlSDK DLL Version ", k_library_version));
    trace::write_line(support::concat("CMDLINE : ", platform::command_line_text()));
    return true;
}

bool device_information_text(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    // The out pointer is nulled before the lookup, so an unknown handle leaves the caller with
    // nullptr and false.
    store_text(call.reference1, nullptr);
    // value1 is taken as the connection handle here.
    const Session* session = session_of(static_cast<std::int32_t>(call.value1));
    if (!session) return false;
    // The text goes through this thread's result ring and stays valid until the thread has
    // received 16 further texts.
    store_text(call.reference1, return_string(session->device_information));
    return true;
}

// "mac <address> ip <address>" per programmer that answered discovery, sorted, once each.
bool discovery_replies(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    store_text(call.reference1, nullptr);
    const auto addresses = library().ports.discovered_addresses();
    // With no programmer discovered, the out pointer stays null and the result is false.
    if (addresses.empty()) return false;
    // A std::set sorts the lines and drops duplicates, so a programmer that answered twice appears
    // once. Each line ends in CR LF, as in "mac A ip B\r\n".
    std::set<std::string> lines;
    for (const auto& address : addresses) {
        lines.insert(support::concat("mac ", address.mac_address, " ip ", address.ip_address));
    }
    std::string text;
    for (const std::string& line : lines) text.append(line).append("\r\n");
    store_text(call.reference1, return_string(text));
    return true;
}

bool feature_set_values(const SpecialFeatureCall& call) {
    // Both values are cut to 16 bits, so a value2 of -1 becomes 0xFFFF. The result is always true,
    // whatever the programmer answered.
    device::commands::special_feature_set(current_link(), static_cast<std::uint16_t>(call.value1),
                                          static_cast<std::uint16_t>(call.value2));
    return true;
}

bool feature_query(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    *static_cast<std::uint8_t*>(call.reference1) = device::commands::special_feature_query(current_link()) ? 1 : 0;
    return true;
}

bool toggle_power() {
    link::Link& link = current_link();
    device::commands::toggle_target_power(link);
    // Success is read from the link's failure state after the command, not from a return value.
    return !link.failed();
}

// Only MON08 targets take a security code; the other target families accept the call and need nothing.
bool target_security_code(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2) return false;
    const std::string target = reference_text(call.reference2, 255);
    // The target name is read up to 255 characters. Any name without the substring MON08 returns
    // false before anything is sent.
    if (target.find("MON08") == std::string::npos) return false;
    std::array<std::uint8_t, 8> code{};
    // Exactly 8 bytes are copied from reference1, which must point to at least that many.
    std::memcpy(code.data(), call.reference1, code.size());
    link::Link& link = current_link();
    device::commands::set_active_security_code(link, code);
    return !link.failed();
}

// Seventeen numbers in all (4 + 4 + 2 + 7) are handed to the current link unchanged, together with
// every value and reference.
bool is_raw_link_feature(std::uint32_t feature) {
    return (feature >= 0x58004000 && feature <= 0x58004003) || (feature >= 0x59000000 && feature <= 0x59000003) ||
           feature == 0x59000010 || feature == 0x59000011 || (feature >= 0x58005555 && feature <= 0x5800555B);
}

}  // namespace

std::string reference_text(const void* reference, std::size_t limit) {
    const auto* text = static_cast<const char*>(reference);
    // strnlen stops at the first zero byte or at limit, so no byte past limit is read. A null
    // reference must be kept out by the caller.
    return std::string(text, strnlen(text, limit));
}

void store_result_text(void* reference, std::string_view text) {
    // A null reference is ignored, and the text then takes no slot in the ring.
    if (reference) *static_cast<const char**>(reference) = return_string(text);
}

bool run_special_feature(const SpecialFeatureCall& call) {
    // The image file, key and result handlers go first, and each claims a feature by returning a
    // value. nullopt passes the feature on, so a number they claim never reaches the switch below.
    if (const auto image_file_result = run_image_file_feature(call)) return *image_file_result;
    if (const auto key_result = run_key_feature(call)) return *key_result;
    if (const auto run_result = run_result_feature(call)) return *run_result;
    if (is_raw_link_feature(call.feature)) {
        return current_link().run_raw_link_feature(call.feature, call.value1, call.value2, call.value3, call.reference1,
                                          call.reference2);
    }
    switch (call.feature) {
        case feature::k_home_path: return set_home_path(call);
        case feature::k_progress_callback: return set_progress_callback(call);
        case feature::k_firmware_update_mode: return set_firmware_update_mode(call);
        case feature::k_ethernet_name_filter: return set_ethernet_name_filter(call);
        case feature::k_close_usb_devices: return close_usb_devices();
        case feature::k_no_network_discovery: return switch_off_network_discovery();
        case feature::k_open_trace: return open_trace(call);
        case feature::k_device_information: return device_information_text(call);
        case feature::k_discovery_replies: return discovery_replies(call);
        case feature::k_feature_set: return feature_set_values(call);
        case feature::k_feature_query: return feature_query(call);
        case feature::k_toggle_power: return toggle_power();
        case feature::k_target_security_code: return target_security_code(call);
        // The reserved number and any unknown feature both give false.
        case feature::k_reserved_nothing: return false;
        default: return false;
    }
}

}  // namespace kestrel::sdk
