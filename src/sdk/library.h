// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

#include "device/encryption_companion.h"
#include "device/execution_timing.h"
#include "device/image_files.h"
#include "device/transfer_progress.h"
#include "firmware/firmware_update.h"
#include "sdk/connection_table.h"
#include "sdk/library_settings.h"
#include "sdk/library_state.h"
#include "sdk/result_strings.h"
#include "link/port_manager.h"
#include "transport/transports.h"
#include "support/message_sink.h"

namespace kestrel::sdk {

// The library object: everything the system keeps for the whole process, made
// once when the library is loaded (the load-time object in
// sdk/library_lifetime.cpp makes it through library(), the one accessor,
// which only sdk/ may call). Its members are handed down by reference to the
// layers that use them; none of those layers reaches it or keeps a process-wide
// object of its own. All of it is used under the API lock (the thread object
// in `state.api_lock`, which every export holds for its whole run), so none of
// it has a lock of its own.
//
// What belongs to one connection is not here but in its session
// (sdk/session.h). What stays process-wide below, because it is a fact of the
// process rather than of the library: the trace (support/trace_log.cpp,
// guarded by its own write lock), the thread objects (support/thread_objects.cpp,
// guarded by their registry lock), the clock and the machine-wide slot table.
struct Library {
    // The probe library's and the idle link's status texts go where every connection's do.
    Library() {
        transports.ftdi.set_message_sink(&messages);
        connections.idle_link.carrier().set_message_sink(&messages);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    transport::Transports transports;  // the socket, the serial port, USB and FTDI: each connection's carrier uses them
    link::ports::PortManager ports{transports};  // the port table, the hardware behind it, identification results
    LibraryState state;
    LibrarySettings settings;
    ConnectionTable connections{transports};
    std::array<std::int32_t, 100> multiple_connect_handles{};  // whose address connectToMultipleKestrels hands out
    ResultRing late_results;  // texts for calls made while their thread is ending (sdk/result_strings.cpp)
    device::image::ImageFiles image_files;  // the image file inspected last, the cached container, the chosen key file
    device::encryption::EncryptionCompanion encryption;  // loaded on first need (sdk/key_features.cpp)
    std::string remembered_document;  // the settings document file named last by 0xA500101D or 0xA5001017
    device::timing::ExecutionMetrics execution_metrics;  // run totals across timing reads, the metrics file named last
    firmware::FirmwareUpdates firmware;  // update latches and the host's progress callback
    device::TransferProgress transfer_progress;  // an in-process tool's observer (sdk/transfer_observer.h)
    support::MessageSink messages;  // the status texts of every connection's link and carrier
};

// Makes the library object; only library() calls it.
Library& make_library();

// Inline because every export reaches it several times: after the first call
// (the load-time object's attach) it is a flag test and a load.
[[gnu::always_inline]] inline Library& library() {
    static Library& instance = make_library();
    return instance;
}
inline LibraryState& library_state() { return library().state; }
inline void ensure_initialized() {
    if (!library_state().initialized) initialize_dll();
}
inline device::image::ImageFiles& image_files() { return library().image_files; }

}  // namespace kestrel::sdk
