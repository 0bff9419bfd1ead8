// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

#include "device/encryption_companion.h"
#include "device/execution_timing.h"
#include "device/image_files.h"
#include "sdk/connection_table.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"

namespace kestrel::sdk {

// Everything the SDK layer keeps for the whole process, in one place. All of
// it is used under the API lock (the thread object in `state.api_lock`, which
// every export holds for its whole run), so none of it has a lock of its own.
//
// What belongs to one connection is not here but in its session
// (sdk/session.h). The layers below keep their few process-wide pieces in one
// place each, since they may not reach up to this object; they are used under
// the same API lock unless named otherwise:
// - the UDP socket, its block numbers and the discovery table
//   (transport/ethernet_state.h);
// - the one serial port of the process (transport/serial_transport.cpp);
// - the port table and the open probe's bookkeeping (link/port_state.h);
// - what identification found out about the interface identified last
//   (link/identification_state.h);
// - the trace (support/trace_log.cpp), guarded by its own write lock;
// - the thread objects (support/thread_objects.cpp), guarded by their registry lock.
struct LibraryContext {
    LibraryState state;
    LibrarySettings settings;
    ConnectionTable connections;
    std::array<std::int32_t, 100> multiple_connect_handles{};  // whose address connectToMultipleKestrels hands out
    ResultRing late_results;  // texts for calls made while their thread is ending (sdk/result_strings.cpp)
    device::image::ImageFiles image_files;  // the image file inspected last, the cached container, the chosen key file
    device::encryption::EncryptionCompanion encryption;  // loaded on first need (sdk/key_features.cpp)
    std::string remembered_document;  // the settings document file named last by 0xA500101D or 0xA5001017
    device::timing::ExecutionMetrics execution_metrics;  // run totals across timing reads, the metrics file named last
};

LibraryContext& library_context();
inline device::image::ImageFiles& image_files() { return library_context().image_files; }

}  // namespace kestrel::sdk
