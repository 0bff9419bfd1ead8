// SPDX-License-Identifier: MIT
// Exports that start images, poll them, read errors, move dynamic data and reset the programmer.
#include "KestrelControlSDK.h"
#include "sdk/execution_operations.h"
#include "sdk/export_frame.h"
#include "sdk/result_strings.h"

using namespace kestrel::sdk;
using kestrel::support::concat;
namespace trace = kestrel::support::trace;

namespace {

// The frame keeps the handle's error code instead of clearing it at entry, so the error exports
// read what the previous call left.
FrameOptions keeping_errors(int32_t handle) { return FrameOptions{handle, ErrorReset::keep}; }

// Shared by the two dynamic-program exports, which differ only in their fixed entry line. The
// detailed trace of address and bytes comes from dynamic_program itself.
uint8_t run_dynamic_program(const char* entry_line, int32_t handle, uint32_t address, uint16_t length,
                            const uint8_t* buffer) {
    return run_export(
        FrameOptions{handle}, [&] { return std::string(entry_line); }, uint8_t{0}, result_format::Boolean{},
        [&]() -> uint8_t {
            // A zero length gives 0 before the buffer is checked, so a null buffer with length 0
            // is not a null-argument error.
            if (length == 0) return 0;
            return dynamic_program(handle, address, length, require(buffer));
        });
}

uint8_t run_reset(const char* entry_line, int32_t handle, int32_t delay) {
    // Both reset exports run through here. reset_programmer raises any delay below the minimum.
    return run_export(FrameOptions{handle}, [&] { return std::string(entry_line); }, uint8_t{0},
                      result_format::Boolean{}, [&]() -> uint8_t { return reset_programmer(handle, delay); });
}

}  // namespace

extern "C" {

uint8_t startImageExecution(int32_t kestrelHandle, int32_t imageId) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: startImageExecution(kestrelHandle=", kestrelHandle, " imageID=", imageId, ")"); },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t { return start_image(kestrelHandle, imageId); });
}

uint8_t START_execute_all_commands(int32_t kestrelhandle, int32_t image_id) {
    return run_export(
        FrameOptions{kestrelhandle},
        [&] {
            return concat("External: START_execute_all_commands(kestrelhandle=", kestrelhandle,
                          " image_id=", image_id, ")");
        },
        uint8_t{0}, result_format::Boolean{},
        [&]() -> uint8_t { return start_image_legacy(kestrelhandle, image_id); });
}

int32_t checkKestrelExecutionStatus(int32_t kestrelHandle) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: checkKestrelExecutionStatus(kestrelHandle=", kestrelHandle, ")"); },
        int32_t{0}, result_format::Number{}, [&] { return execution_status(kestrelHandle); });
}

int32_t check_STARTED_kestrelarcion_status(int32_t kestrelhandle) {
    return run_export(
        FrameOptions{kestrelhandle},
        [&] { return concat("External: check_STARTED_kestrelarcion_status(kestrelhandle=", kestrelhandle, ")"); },
        int32_t{0}, result_format::Number{}, [&] { return execution_status(kestrelhandle); });
}

int32_t getNumberOfErrors(int32_t kestrelHandle) {
    return run_export(
        keeping_errors(kestrelHandle),
        [&] { return concat("External: getNumberOfErrors(kestrelHandle=", kestrelHandle, ")"); }, int32_t{1},
        result_format::Number{}, [&] { return number_of_errors(kestrelHandle); });
}

int32_t getErrorCode(int32_t kestrelHandle, int32_t errorNum) {
    return run_export(
        keeping_errors(kestrelHandle),
        [&] { return concat("External: getErrorCode(kestrelHandle=", kestrelHandle, " errorNum=", errorNum, ")"); },
        int32_t{-1}, result_format::Number{}, [&] { return error_code(kestrelHandle, errorNum); });
}

uint16_t get_last_error_code(int32_t kestrelHandle) {
    return run_export(
        keeping_errors(kestrelHandle),
        [&] { return concat("External: get_last_error_code(kestrelHandle=", kestrelHandle, ")"); },
        k_unreadable_error_code, result_format::Hex4{}, [&] { return last_error_code(kestrelHandle); });
}

uint32_t getLastErrorAddr(int32_t kestrelHandle) {
    return run_export(
        keeping_errors(kestrelHandle),
        [&] { return concat("External: getLastErrorAddr(kestrelHandle=", kestrelHandle, ")"); },
        k_unreadable_error_address, result_format::Hex8{}, [&] { return last_error_address(kestrelHandle); });
}

uint32_t get_last_error_addr(int32_t kestrelHandle) { return getLastErrorAddr(kestrelHandle); }

uint8_t startDynamicDataProgram(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength,
                                const uint8_t* buffer) {
    return run_dynamic_program("External: startDynamicDataProgram", kestrelHandle, targetAddress, dataLength, buffer);
}

uint8_t START_dynamic_program_bytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength,
                                   const uint8_t* buffer) {
    return run_dynamic_program("External: START_dynamic_program_bytes", kestrelHandle, targetAddress, dataLength,
                               buffer);
}

uint8_t dynamicReadBytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, uint8_t* buffer) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: dynamicReadBytes(kestrelHandle=", kestrelHandle, " targetAddress=$",
                          kestrel::support::hex_digits(targetAddress, 8), " dataLength=", dataLength, ")");
        },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t {
            // A zero length gives 0 before the buffer is checked, as in the program exports.
            if (dataLength == 0) return 0;
            const bool result = dynamic_read(kestrelHandle, targetAddress, dataLength, require(buffer));
            // The buffer is dumped after the read whether it succeeded or not, so a failed read
            // shows whatever the buffer held.
            KESTREL_TRACE("Read Bytes=" + trace::byte_dump(buffer, dataLength, true));
            return result;
        });
}

uint8_t dynamic_read_bytes(int32_t kestrelHandle, uint32_t targetAddress, uint16_t dataLength, uint8_t* buffer) {
    try {
        ApiLock lock;
        // Clears the error code under the API lock and ignores any failure. dynamicReadBytes then
        // clears it again at entry to its own frame.
        setKestrelDllLayerErrorCode(kestrelHandle, 0);
    } catch (...) {
    }
    return dynamicReadBytes(kestrelHandle, targetAddress, dataLength, buffer);
}

uint8_t resetKestrel(int32_t kestrelHandle, int32_t resetDelay) {
    return run_reset("External: resetKestrel", kestrelHandle, resetDelay);
}

uint8_t reset_kestrelarcion(int32_t kestrelHandle, int32_t resetDelay) {
    return run_reset("External: reset_kestrelarcion", kestrelHandle, resetDelay);
}

const char* getFirmwareVersion(int32_t kestrelHandle) {
    // Gives an empty text when the frame fails. Otherwise the version text is handed back through
    // return_string.
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: getFirmwareVersion(kestrelHandle=", kestrelHandle, ")"); }, "",
        result_format::Text{}, [&] { return return_string(firmware_version(kestrelHandle)); });
}

// Alias that delegates, so its trace lines carry getFirmwareVersion's name.
const char* get_firmware_version(int32_t kestrelHandle) { return getFirmwareVersion(kestrelHandle); }

}  // extern "C"
