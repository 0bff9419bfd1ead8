// SPDX-License-Identifier: MIT
// Exports of the library itself: version, special features and the two small device actions.
#include "KestrelControlSDK.h"
#include "sdk/execution_operations.h"
#include "sdk/export_frame.h"
#include "sdk/special_features.h"

using namespace kestrel::sdk;
using kestrel::support::concat;
using kestrel::support::upper_true_false;

extern "C" {

// Clears the code on handle 0 and initializes the library before the version text is read. Any
// exception thrown here, including one from the lock or the trace, ends as an empty text, so no
// exception leaves this C export.
const char* version(void) {
    try {
        ApiLock lock;
        const char* result = "";
        try {
            setKestrelDllLayerErrorCode(0, 0);
            ensure_initialized();
            result = k_library_version;
        } catch (...) {
            // A failed initialization gives an empty text instead of the version, and that empty
            // result is still traced.
            result = "";
        }
        KESTREL_TRACE(concat("Result = ", result));
        return result;
    } catch (...) {
        return "";
    }
}

uint8_t kestrelSpecialFeatures(int32_t featureNum, uint8_t setFeature, uint32_t paramValue1, int32_t paramValue2,
                               int32_t paramValue3, void* paramReference1, void* paramReference2) {
    // featureNum is reinterpreted as unsigned, so feature numbers such as 0xA5001001, which are
    // negative as int32_t, reach the dispatch unchanged. Any nonzero setFeature byte counts as
    // true.
    const SpecialFeatureCall call{static_cast<uint32_t>(featureNum), setFeature != 0, paramValue1, paramValue2,
                                  paramValue3, paramReference1, paramReference2};
    // Runs under handle 0 because a special feature names no programmer. The frame clears the
    // error code first and traces the message of any exception, and 0 is passed as the fallback
    // result.
    return run_export(
        FrameOptions{0, ErrorReset::clear, ExceptionTrace::with_message},
        [&] {
            return concat("External: kestrelSpecialFeatures(featureNum=", featureNum,
                          " setFeature=", upper_true_false(setFeature != 0), " paramValue1=", paramValue1,
                          " paramValue2=", paramValue2, " paramValue3=", paramValue3, ")");
        },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t { return run_special_feature(call); });
}

uint8_t arc_set_active_security_code(int32_t kestrelHandle, const char* securityCode) {
    // The trace line names only the handle, so the security code itself never reaches the trace.
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: arc_set_active_security_code(kestrelHandle=", kestrelHandle, ")"); },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t {
            return set_active_security_code(kestrelHandle, require(securityCode));
        });
}

// The Boolean result of toggle_target_power goes back to the caller as a byte.
uint8_t toggle_power_no_background_entrance(int32_t kestrelHandle) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: toggle_power_no_background_entrance(kestrelHandle=", kestrelHandle, ")"); },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t { return toggle_target_power(kestrelHandle); });
}

}  // extern "C"
