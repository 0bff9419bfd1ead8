// SPDX-License-Identifier: MIT
#include "sdk/error_texts.h"

#include <array>
#include <utility>

#include "KestrelControlSDK.h"
#include "support/text_format.h"

namespace kestrel::sdk {

// The header names the same codes for hosts; the two lists must never drift apart.
static_assert(static_cast<std::int32_t>(KESTREL_OK) == k_no_error);
// These checks run at compile time, so renumbering a code in either header stops the build instead
// of mismatching codes at run time. Each enumerator of SdkError is checked once here.
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NO_CONNECTION) == k_cannot_connect);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_FILE_NOT_FOUND) == k_image_file_not_found);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_IMAGE_SIZE) == k_image_size_unknown);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NO_SPACE) == k_out_of_storage);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NO_DESCRIPTION) == k_image_description_unknown);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_CONTACT_LOST) == k_contact_lost);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_LEGACY) == k_legacy_unsupported);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_DUPLICATE) == k_duplicate_image);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ERASE) == k_erase_failed);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ADD) == k_add_failed);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ADD_EXCEPTION) == k_add_exception);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NOT_STARTED) == k_start_required);
// -17 and -18 are the codes autodetected_kestrel_information reports for an out-of-range index or
// information type.
static_assert(static_cast<std::int32_t>(KESTREL_ERR_AUTODETECT_INDEX) == k_invalid_autodetect_index);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_INFORMATION_TYPE) == k_invalid_information_type);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_EXECUTE) == k_execution_failed);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NO_SUCH_IMAGE) == k_image_not_found);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ILLEGAL_HANDLE) == k_illegal_handle);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ERROR_INFORMATION) == k_error_information_unavailable);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_NO_CARD) == k_external_card_missing);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_KEY_MISSING) == k_image_key_missing);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_CONVERT_IMAGE) == k_image_needs_conversion);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_FIRMWARE_UPDATE) == k_firmware_update_failed);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_STORE_IN_USE) == k_store_in_use);
// -32 to -34 are the library's own codes beyond the programmer family's table; the public header
// must carry them too, or these checks fail.
static_assert(static_cast<std::int32_t>(KESTREL_ERR_ADD_AFTER_REMOVAL) == k_add_failed_after_removal);
static_assert(static_cast<std::int32_t>(KESTREL_ERR_INVALID_TEXT) == k_invalid_text);

namespace {

// The size must be raised with each new entry. More than 26 initialisers fail to compile. Fewer
// would leave trailing {0, nullptr} pairs, which the lookup never reaches, because k_no_error
// matches code 0 first. Entries follow the enum, but the lookup does not depend on their order.
constexpr std::array<std::pair<std::int32_t, const char*>, 26> k_texts{{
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
    {k_store_in_use, "The image store of the specified Kestrel is in use by another host"},
    {k_add_failed_after_removal,
     "Error adding image to Kestrel; the image of the same description had already been removed"},
    {k_invalid_text, "The text given is not valid UTF-8"},
}};

}  // namespace

std::string sdk_error_text(std::int32_t code) {
    // A linear scan over 26 pairs; the first entry whose code matches wins.
    for (const auto& [known, text] : k_texts) {
        // Code 0 yields no text, so a successful call traced by getKestrelDllLayerErrorCode shows
        // an empty ErrorString.
        if (known == code) return text;
    }
    // Codes missing from the table, such as -5, -15 or any positive value, are formatted with
    // their number. For example, -5 gives "Error (-5): unknown error code".
    return support::concat("Error (", code, "): unknown error code");
}

}  // namespace kestrel::sdk
