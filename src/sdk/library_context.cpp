// SPDX-License-Identifier: MIT
#include "sdk/library_context.h"

namespace kestrel::sdk {

LibraryContext& library_context() {
    // Leaked on purpose: the unload path disconnects, and a host may still read
    // the last returned texts, after static destructors may have run.
    static auto* context = new LibraryContext;
    return *context;
}

}  // namespace kestrel::sdk
