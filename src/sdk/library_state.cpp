// SPDX-License-Identifier: MIT
#include "sdk/library_state.h"

#include <exception>

#include "sdk/connection_table.h"
#include "sdk/library.h"
#include "sdk/library_settings.h"
#include "sdk/connecting.h"
#include "support/shared_memory.h"
#include "support/text_format.h"
#include "support/thread_objects.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace trace = support::trace;

void initialize_dll() {
    KESTREL_TRACE_ROUTINE("Internal: initialize_dll");
    try {
        library_state().initialized = true;
    } catch (const std::exception& error) {
        KESTREL_TRACE(support::concat("EXCEPTION : ", error.what()));
    }
}

void attach_library() {
    // The first call makes the library object: loading is what makes it.
    Library& made = library();
    clear_connection_table();
    made.state.api_lock = support::thread_objects::create();
    made.transports.start_up(companion_folder());
}

void detach_library() {
    // The host's progress callback may belong to code that is being unloaded.
    library().firmware.progress().mute();
    try {
        close_all_connections();
    } catch (const std::exception& error) {
        KESTREL_TRACE(support::concat("EXCEPTION : ", error.what()));
    } catch (...) {
        KESTREL_TRACE("EXCEPTION : unknown");
    }
    library().transports.shut_down();
    support::destroy_shared_slot_table();
    trace::final_shutdown();
}

}  // namespace kestrel::sdk
