// SPDX-License-Identifier: MIT
#include "sdk/special_features.h"

#include <cstring>
#include <string>

#include "platform/process_info.h"
#include "sdk/connection_table.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {
namespace {

namespace trace = support::trace;

constexpr std::size_t k_max_home_path = 255;

std::string bounded_text(const void* reference, std::size_t limit) {
    const auto* text = static_cast<const char*>(reference);
    return std::string(text, strnlen(text, limit));
}

void store_text(void* reference, const char* text) { *static_cast<const char**>(reference) = text; }

bool set_home_path(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    library_settings().home_path_override = bounded_text(call.reference1, k_max_home_path);
    return true;
}

bool set_progress_callback(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    library_settings().progress_callback = reinterpret_cast<ProgressCallback>(call.reference1);
    return true;
}

bool set_firmware_update_mode(const SpecialFeatureCall& call) {
    if (!call.set_feature || call.value1 >= 3) return false;
    library_settings().firmware_update_mode = static_cast<FirmwareUpdateMode>(call.value1);
    return true;
}

bool set_ethernet_name_filter(const SpecialFeatureCall& call) {
    if (call.set_feature) library_settings().ethernet_name_filter = true;
    return call.set_feature;
}

bool close_usb_devices() {
    library_settings().usb_left_closed = true;
    return false;
}

bool switch_off_network_discovery() {
    library_settings().network_discovery = false;
    return false;
}

bool open_trace(const SpecialFeatureCall& call) {
    if (call.value1 == 0 && call.reference1) {
        trace::open_file(static_cast<const char*>(call.reference1));
    } else if (call.value1 == 1) {
        trace::open_file(k_default_trace_file);
    } else {
        return false;
    }
    if (!trace::on()) return false;
    trace::write_line(support::concat("KestrelControlSDK DLL Version ", k_library_version));
    trace::write_line(support::concat("CMDLINE : ", platform::command_line_text()));
    return true;
}

bool device_information_text(const SpecialFeatureCall& call) {
    if (!call.reference1) return false;
    store_text(call.reference1, nullptr);
    if (!is_valid_handle(static_cast<std::int32_t>(call.value1))) return false;
    const Kestrel_Data_Array_type& record = connection_record(static_cast<int>(call.value1));
    if (!record.open) return false;
    store_text(call.reference1, return_string(record.device_information));
    return true;
}

}  // namespace

bool run_special_feature(const SpecialFeatureCall& call) {
    switch (call.feature) {
        case feature::k_home_path: return set_home_path(call);
        case feature::k_progress_callback: return set_progress_callback(call);
        case feature::k_firmware_update_mode: return set_firmware_update_mode(call);
        case feature::k_ethernet_name_filter: return set_ethernet_name_filter(call);
        case feature::k_close_usb_devices: return close_usb_devices();
        case feature::k_no_network_discovery: return switch_off_network_discovery();
        case feature::k_open_trace: return open_trace(call);
        case feature::k_device_information: return device_information_text(call);
        case feature::k_reserved_nothing: return false;
        default: return false;
    }
}

}  // namespace kestrel::sdk
