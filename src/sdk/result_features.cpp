// SPDX-License-Identifier: MIT
#include "sdk/result_features.h"

#include <cstring>
#include <string>

#include "device/display_snapshot.h"
#include "device/execution_timing.h"
#include "device/json_channel.h"
#include "platform/file_access.h"
#include "sdk/connection_table.h"
#include "sdk/library.h"
#include "sdk/result_strings.h"
#include "sdk/session.h"

namespace kestrel::sdk {

namespace {

constexpr std::uint32_t k_display_snapshot = 0xA5001101;
constexpr std::uint32_t k_metrics = 0xA5002004;
constexpr const char* k_display_file = "Kestrel_Display.bmp";

// Only current-generation programmers keep a timing record and a screen; a
// request an older one does not know would cost its link the failure.
bool current_connection_keeps_results() {
    const Session* session = session_of(current_handle());
    return session && !is_legacy_device(session->model_code);
}

bool write_metrics(const SpecialFeatureCall& call) {
    if (!call.reference1 || !current_connection_keeps_results()) return false;
    const std::string section = call.reference2 ? reference_text(call.reference2) : std::string();
    return library().execution_metrics.read_timing(current_link(), reference_text(call.reference1), section) ==
           device::timing::k_timing_ok;
}

// The bitmap's bytes go out through the result ring (they hold zero bytes:
// the caller takes the length from the int32).
bool display_snapshot(const SpecialFeatureCall& call) {
    if (!call.reference1 || !call.reference2 || !current_connection_keeps_results()) return false;
    const device::blob::Received reply = device::json::special_feature_data(current_link());
    if (reply.result != device::blob::k_ok) return false;
    const auto bitmap = device::display::bitmap_from_packed(
        {reinterpret_cast<const std::uint8_t*>(reply.text.data()), reply.text.size()});
    if (!bitmap) return false;
    *static_cast<std::int32_t*>(call.reference2) = static_cast<std::int32_t>(bitmap->size());
    *static_cast<const char**>(call.reference1) = return_string(*bitmap);
    if (call.set_feature) platform::write_file_in_place(k_display_file, *bitmap);
    return true;
}

}  // namespace

std::optional<bool> run_result_feature(const SpecialFeatureCall& call) {
    switch (call.feature) {
        case k_metrics: return write_metrics(call);
        case k_display_snapshot: return display_snapshot(call);
        default: return std::nullopt;
    }
}

}  // namespace kestrel::sdk
