// SPDX-License-Identifier: MIT
#pragma once

// A process-wide observer of image data moving to or from a programmer, for
// tools that link the library's core and want to show how far a store or a
// compare has come. The shared library never sets one; while none is set a
// report costs one atomic load.

#include <cstdint>

namespace kestrel::device {

// Called on the thread that runs the transfer, under the library's lock: it
// must not call back into the library.
using TransferProgressObserver = void (*)(void* context, std::uint64_t done, std::uint64_t total);

// Replaces the observer (null removes it).
void set_transfer_progress_observer(TransferProgressObserver observer, void* context);

void report_transfer_progress(std::uint64_t done, std::uint64_t total);

}  // namespace kestrel::device
