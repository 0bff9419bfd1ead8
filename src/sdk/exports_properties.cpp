// SPDX-License-Identifier: MIT
// Exports for properties of a programmer and its images, and for error descriptions.
#include "KestrelControlSDK.h"
#include "sdk/export_frame.h"
#include "sdk/property_operations.h"
#include "sdk/result_strings.h"

using namespace kestrel::sdk;
using kestrel::support::concat;

namespace {

// Used only to build trace text, so that concatenation never takes a null pointer. The bodies
// still pass the raw pointers to require.
const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

extern "C" {

const char* getPropertyValue(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName,
                             const char* propertyName) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: getPropertyValue(kestrelHandle=", kestrelHandle,
                          " resourceOrImageId=", resourceOrImageId, " categoryName=", shown(categoryName),
                          " propertyName=", shown(propertyName), ")");
        },
        "", result_format::Text{}, [&] {
            // The property value is handed out through return_taken_string, while the other text
            // exports in this file use return_string.
            return return_taken_string(
                property_value(kestrelHandle, resourceOrImageId, require(categoryName), require(propertyName)));
        });
}

uint8_t setPropertyValue(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName,
                         const char* propertyName, const char* newValue) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            // Unlike the security-code export, this trace line includes the new value in full.
            return concat("External: setPropertyValue(kestrelHandle=", kestrelHandle,
                          " resourceOrImageId=", resourceOrImageId, " categoryName=", shown(categoryName),
                          " propertyName=", shown(propertyName), " newValue=", shown(newValue), ")");
        },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t {
            return set_property_value(kestrelHandle, resourceOrImageId, require(categoryName), require(propertyName),
                                      require(newValue));
        });
}

// The one export that answers an unusable handle with a null pointer; an
// exception still gives an empty text.
const char* getPropertyList(int32_t kestrelHandle, int32_t resourceOrImageId, const char* categoryName) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: getPropertyList(kestrelHandle=", kestrelHandle,
                          " resourceOrImageId=", resourceOrImageId, " categoryName=", shown(categoryName), ")");
        },
        "", result_format::Text{}, [&]() -> const char* {
            // An absent list is what maps to a null pointer. A list that is present but empty
            // still goes out through return_string as text.
            const auto list = property_list(kestrelHandle, resourceOrImageId, require(categoryName));
            return list ? return_string(*list) : nullptr;
        });
}

const char* getDescriptionOfErrorCode(int32_t kestrelHandle, int32_t errorCode) {
    return run_export(
        FrameOptions{kestrelHandle, ErrorReset::keep},
        [&] {
            // The code is traced as its unsigned 32-bit pattern in 8 hex digits, so -9 appears as
            // $FFFFFFF7.
            return concat("External: getDescriptionOfErrorCode(kestrelHandle=", kestrelHandle, " errorCode=$",
                          kestrel::support::hex_digits(static_cast<uint32_t>(errorCode), 8), ")");
        },
        "", result_format::Text{}, [&] { return return_string(error_description(kestrelHandle, errorCode)); });
}

}  // extern "C"
