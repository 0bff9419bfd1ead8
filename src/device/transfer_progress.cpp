// SPDX-License-Identifier: MIT
#include "device/transfer_progress.h"

namespace kestrel::device {

void TransferProgress::set_observer(TransferProgressObserver observer, void* context) {
    // Clearing the function first and storing it last, after the context, means a report that
    // loads the new function with acquire also sees the context stored with it.
    function_.store(nullptr, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    function_.store(observer, std::memory_order_release);
}

void TransferProgress::report(std::uint64_t done, std::uint64_t total) const {
    const TransferProgressObserver function = function_.load(std::memory_order_acquire);
    // The context is read only after a non-null function has been acquired, and costs nothing
    // while no observer is set.
    if (function != nullptr) function(context_.load(std::memory_order_acquire), done, total);
}

}  // namespace kestrel::device
