// SPDX-License-Identifier: MIT
#pragma once

// For tools that link the exports in-process beside the core (kestrelctl):
// watching how far a store or a compare has come. Not exported from the
// shared library.

#include "device/transfer_progress.h"

namespace kestrel::sdk {

// Replaces the library's transfer observer (null removes it).
void set_transfer_progress_observer(device::TransferProgressObserver observer, void* context);

}  // namespace kestrel::sdk
