// SPDX-License-Identifier: MIT
#include "sdk/library.h"

namespace kestrel::sdk {

Library& library() {
    // The load-time object (sdk/library_lifetime.cpp) makes it: its attach is
    // the first call. Leaked on purpose: the unload path disconnects, and a
    // host may still read the last returned texts, after static destructors
    // may have run.
    static auto* instance = new Library;
    return *instance;
}

}  // namespace kestrel::sdk
