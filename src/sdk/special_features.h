// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::sdk {

// The arguments of one kestrelSpecialFeatures call, as the host passed them.
struct SpecialFeatureCall {
    std::uint32_t feature = 0;
    bool set_feature = false;
    std::uint32_t value1 = 0;
    std::int32_t value2 = 0;
    std::int32_t value3 = 0;
    void* reference1 = nullptr;
    void* reference2 = nullptr;
};

namespace feature {
inline constexpr std::uint32_t k_home_path = 0x58006000;
inline constexpr std::uint32_t k_progress_callback = 0x58006001;
inline constexpr std::uint32_t k_firmware_update_mode = 0x58006002;
inline constexpr std::uint32_t k_ethernet_name_filter = 0x58006003;
inline constexpr std::uint32_t k_close_usb_devices = 0x58006004;
inline constexpr std::uint32_t k_no_network_discovery = 0x58006005;
inline constexpr std::uint32_t k_open_trace = 0x58006006;
inline constexpr std::uint32_t k_device_information = 0x58006007;
inline constexpr std::uint32_t k_discovery_replies = 0x58006008;
inline constexpr std::uint32_t k_feature_set = 0xA5001102;
inline constexpr std::uint32_t k_feature_query = 0xA5001103;
inline constexpr std::uint32_t k_toggle_power = 0xA5002001;
inline constexpr std::uint32_t k_target_security_code = 0xA5002002;
inline constexpr std::uint32_t k_reserved_nothing = 0xFE894548;
}  // namespace feature

inline constexpr const char* k_default_trace_file = "KestrelControlSDK_Debug.out";

// A C string a caller passed by reference, read up to `limit` characters
// (a caller's text need not end where we expect it to).
std::string reference_text(const void* reference, std::size_t limit = 4096);
// An out text: the reference gets a text from the calling thread's result
// ring; nothing when the caller passed no reference.
void store_result_text(void* reference, std::string_view text);

// True only when the feature did its work; runs inside the export frame.
bool run_special_feature(const SpecialFeatureCall& call);

}  // namespace kestrel::sdk
