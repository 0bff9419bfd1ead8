// SPDX-License-Identifier: MIT
// The device command layer is not part of this build yet: every operation
// validates and selects its handle and reports failure past that point; the
// error-reading operations already follow their rules for unusable handles.
#include "sdk/execution_operations.h"

#include "sdk/connection_table.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace trace = support::trace;
using support::concat;

bool start_image(std::int32_t handle, std::int32_t) {
    set_kestrel_handle(handle);
    return false;
}

bool start_image_legacy(std::int32_t handle, std::int32_t) {
    set_kestrel_handle(handle);
    return false;
}

std::int32_t execution_status(std::int32_t handle) {
    if (trace::on()) {
        trace::enter_routine(concat("Internal: check_kestrel_execution_status_internal(kestrelHandle=", handle, ")"));
    }
    set_kestrel_handle(handle);
    trace::leave_routine();
    return 0;
}

// The library's own last failure counts as one error in front of the programmer's.
std::int32_t number_of_errors(std::int32_t handle) {
    if (handle == 0 || !set_kestrel_handle(handle)) return has_dll_error(handle) ? 1 : 0;
    return has_dll_error(handle) ? 1 : 0;
}

std::int32_t error_code(std::int32_t handle, std::int32_t error_number) {
    if (handle == 0 || !set_kestrel_handle(handle)) return getKestrelDllLayerErrorCode(0);
    if (error_number == 0) return 0;
    if (error_number == 1 && has_dll_error(handle)) return getKestrelDllLayerErrorCode(handle);
    return 0;
}

std::uint16_t last_error_code(std::int32_t handle) {
    if (!set_kestrel_handle(handle)) return k_unreadable_error_code;
    return k_unreadable_error_code;
}

std::uint32_t last_error_address(std::int32_t handle) {
    if (!set_kestrel_handle(handle)) return k_unreadable_error_address;
    return k_unreadable_error_address;
}

bool dynamic_program(std::int32_t handle, std::uint32_t address, std::uint16_t length, const std::uint8_t* data) {
    if (trace::on()) {
        trace::enter_routine(concat("Internal: start_dynamic_data_program_internal(kestrelHandle=", handle,
                                    " targetAddress=$", support::hex_digits(address, 8), " dataLength=", length,
                                    " buffer=", trace::byte_dump(data, length, true), ")"));
    }
    set_kestrel_handle(handle);
    trace::leave_routine();
    return false;
}

bool dynamic_read(std::int32_t handle, std::uint32_t, std::uint16_t, std::uint8_t*) {
    set_kestrel_handle(handle);
    return false;
}

bool reset_programmer(std::int32_t handle, std::int32_t reset_delay_ms) {
    if (trace::on()) {
        trace::enter_routine(concat("Inernal: reset_kestrelarcion_internal(kestrelHandle=", handle,
                                    " reset_delay=", reset_delay_ms, ")"));
    }
    set_kestrel_handle(handle);
    trace::leave_routine();
    return false;
}

std::string firmware_version(std::int32_t handle) {
    set_kestrel_handle(handle);
    return {};
}

bool set_active_security_code(std::int32_t handle, const char*) {
    set_kestrel_handle(handle);
    return false;
}

bool toggle_target_power(std::int32_t handle) {
    set_kestrel_handle(handle);
    return false;
}

}  // namespace kestrel::sdk
