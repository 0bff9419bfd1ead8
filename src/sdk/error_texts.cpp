// SPDX-License-Identifier: MIT
#include "sdk/error_texts.h"

#include <array>
#include <utility>

#include "support/text_format.h"

namespace kestrel::sdk {
namespace {

constexpr std::array<std::pair<std::int32_t, const char*>, 23> k_texts{{
    {k_no_error, ""},
    {k_cannot_connect, "Can not establish a connection with specified Kestrel"},
    {k_image_file_not_found, "Can not find the specified SAP image file"},
    {k_image_size_unknown, "Can not obtain image size from the specified SAP image file"},
    {k_out_of_storage, "Kestrel will run out of storage space with the specified SAP image file"},
    {k_image_description_unknown, "Can not obtain image description from the specified SAP image file"},
    {k_contact_lost, "Lost communication with the specified Kestrel"},
    {k_legacy_unsupported, "Legacy Kestrel does not support this function"},
    {k_duplicate_image, "Image with the same description already exists in the specified Kestrel"},
    {k_erase_failed, "Error deleting image from the specified Kestrel"},
    {k_add_failed, "Error adding image to Kestrel"},
    {k_add_exception, "Error exception occurred during add image"},
    {k_start_required, "This function requires START to be issued first"},
    {k_invalid_autodetect_index, "Invalid autodetect index type defined"},
    {k_invalid_information_type, "Invalid information type defined"},
    {k_execution_failed, "Error executing image from the specified Kestrel"},
    {k_image_not_found, "Image does not exist on specified Kestrel"},
    {k_illegal_handle, "Illegal handle number"},
    {k_error_information_unavailable, "Unable to retrieve error information"},
    {k_external_card_missing, "Error detecting external memory card"},
    {k_image_key_missing, "The Keyfile needed to decrypt the Image is not found in the Kestrel"},
    {k_image_needs_conversion, "Please convert image using quillform.exe utility and try again"},
    {k_firmware_update_failed, "Error occurred during the firmware update of a Kestrel"},
}};

}  // namespace

std::string sdk_error_text(std::int32_t code) {
    for (const auto& [known, text] : k_texts) {
        if (known == code) return text;
    }
    return support::concat("Error (", code, "): unknown error code");
}

}  // namespace kestrel::sdk
