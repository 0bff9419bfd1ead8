// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::sdk {

// Failures the library detects itself; kept per handle as the DLL-layer error code.
enum SdkError : std::int32_t {
    k_no_error = 0,
    k_cannot_connect = -3,
    k_image_file_not_found = -4,
    k_image_size_unknown = -6,
    k_out_of_storage = -7,
    k_image_description_unknown = -8,
    k_contact_lost = -9,
    k_legacy_unsupported = -10,
    k_duplicate_image = -11,
    k_erase_failed = -12,
    k_add_failed = -13,
    k_add_exception = -14,
    k_start_required = -16,
    k_invalid_autodetect_index = -17,
    k_invalid_information_type = -18,
    k_execution_failed = -19,
    k_image_not_found = -20,
    k_illegal_handle = -21,
    k_error_information_unavailable = -22,
    k_external_card_missing = -26,
    k_image_key_missing = -28,
    k_image_needs_conversion = -30,
    k_firmware_update_failed = -31,
    // Ours, beyond the programmer family's table: the programmer's image
    // store is held by another host; an add whose replace had already
    // removed the image of the same description failed; a caller's text
    // that is not valid UTF-8 was refused rather than altered.
    k_store_in_use = -32,
    k_add_failed_after_removal = -33,
    k_invalid_text = -34,
};

// The text of an SDK code; codes not in the table read "Error (<code>): unknown error code".
std::string sdk_error_text(std::int32_t code);

}  // namespace kestrel::sdk
