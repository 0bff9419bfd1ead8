// SPDX-License-Identifier: MIT
// The load-time object of the shared library: its construction is the attach
// to a host process, its destruction (at unload or process exit) the detach.
#include "platform/process_info.h"
#include "sdk/library_state.h"

namespace {
const kestrel::platform::ModuleLifetime g_library_lifetime(&kestrel::sdk::attach_library,
                                                           &kestrel::sdk::detach_library);
}  // namespace
