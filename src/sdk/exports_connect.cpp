// SPDX-License-Identifier: MIT
// Exports that enumerate ports and open and close connections.
#include "KestrelControlSDK.h"
#include "sdk/connecting.h"
#include "sdk/export_frame.h"

using namespace kestrel::sdk;
using kestrel::support::concat;

namespace {

// Entry lines are built before the work runs require(), so a null argument has to be made
// printable here first.
const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

extern "C" {

void enumerateAllPorts(void) {
    // No result is returned. An exception from rebuilding is traced and swallowed by the void
    // frame.
    run_void_export(FrameOptions{}, [] { return std::string("External: enumerateAllPorts"); },
                    [] { rebuild_port_table(); });
}

// Delegates to the export above, so the frame, lock and trace lines run once, inside that call.
void enumerate_all_ports(void) { enumerateAllPorts(); }

int32_t queryNumberOfAutodetectedKestrels(void) {
    // The only export in this file that names the exception's message in the trace. It gives 0 on
    // failure.
    return run_export(
        FrameOptions{0, ErrorReset::clear, ExceptionTrace::with_message},
        [] { return std::string("External: queryNumberOfAutodetectedKestrels"); }, int32_t{0},
        result_format::Number{}, []() -> int32_t { return count_autodetected_kestrels(); });
}

const char* queryInformationOfAutodetectedKestrel(int32_t autodetectIndex, int32_t informationType) {
    return run_export(
        FrameOptions{},
        [&] {
            return concat("External: queryInformationOfAutodetectedKestrel(autodetectIndex=", autodetectIndex,
                          ",informationType=", informationType, ")");
        },
        "", result_format::Text{},
        [&] { return autodetected_kestrel_information(autodetectIndex, informationType); });
}

int32_t connectToKestrel(const char* portName) {
    return run_export(
        FrameOptions{}, [&] { return concat("External: connectToKestrel(", shown(portName), ")"); }, int32_t{0},
        result_format::Number{}, [&] { return connectToKestrelInternal(require(portName)); });
}

uint8_t connectToMultipleKestrels(const char* portNames, int32_t** handles, int32_t* numberOfOpens) {
    return run_export(
        FrameOptions{}, [&] { return concat("External: connectToMultipleKestrels(", shown(portNames), ")"); },
        uint8_t{0}, result_format::Boolean{},
        [&]() -> uint8_t { return connect_multiple(require(portNames), require(handles), require(numberOfOpens)); });
}

int32_t connect_to_kestrelarcion(int32_t port_type, int32_t identifier_type, const char* port_identifier) {
    return run_export(
        FrameOptions{},
        [&] {
            return concat("External: connect_to_kestrelarcion(port_type=", port_type,
                          " identifier_type=", identifier_type, " port_identifier=", shown(port_identifier), ")");
        },
        int32_t{0}, result_format::Number{},
        [&] { return connect_by_port_type(port_type, identifier_type, require(port_identifier)); });
}

int32_t connect_to_kestrelarcion_by_ip(const char* port_identifier) {
    return run_export(
        FrameOptions{},
        [&] { return concat("External: connect_to_kestrelarcion_by_ip(port_identifier=", shown(port_identifier), ")"); },
        int32_t{0}, result_format::Number{},
        [&] { return connect_to_kestrelarcion(k_port_ethernet, 1, require(port_identifier)); });
}

uint8_t disconnect_from_kestrelarcion(int32_t kestrelHandle) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: disconnectFromKestrel(kestrelHandle=", kestrelHandle, ")"); }, uint8_t{0},
        result_format::Boolean{}, [&]() -> uint8_t { return disconnect_handle(kestrelHandle); });
}

void disconnectFromAllKestrels(void) {
    run_void_export(FrameOptions{}, [] { return std::string("External: disconnectFromAllKestrels"); },
                    [] { close_all_connections(); });
}

void close_all_ports(void) { disconnectFromAllKestrels(); }

uint8_t setComPort(int32_t comPortNumber) {
    return run_export(
        FrameOptions{}, [&] { return concat("External: setComPort(comPortNumber=", comPortNumber, ")"); },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t {
            // Only stores the number in library state. The result is 1 unless the frame itself
            // fails.
            library_state().com_port_number = comPortNumber;
            return 1;
        });
}

uint8_t set_COM_port(int32_t comPortNumber) { return setComPort(comPortNumber); }

void setLocalMachineIpNumber(const char* ipNumber) {
    run_void_export(
        FrameOptions{}, [&] { return concat("External: setLocalMachineIpNumber(ipNumber=", shown(ipNumber), ")"); },
        [&] { use_local_address(require(ipNumber)); });
}

void set_local_machine_ip_number(const char* ipNumber) { setLocalMachineIpNumber(ipNumber); }

}  // extern "C"
