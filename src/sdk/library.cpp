// SPDX-License-Identifier: MIT
#include "sdk/library.h"

namespace kestrel::sdk {

Library& make_library() {
    // Leaked on purpose: the unload path disconnects, and a host may still
    // read the last returned texts, after static destructors may have run.
    return *new Library;
}

}  // namespace kestrel::sdk
