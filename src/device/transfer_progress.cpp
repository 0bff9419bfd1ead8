// SPDX-License-Identifier: MIT
#include "device/transfer_progress.h"

#include <atomic>

namespace kestrel::device {

namespace {

// Two word-sized atomics rather than one pair, which would need libatomic on
// some targets; the context goes in before the function that reads it.
std::atomic<TransferProgressObserver> g_function{nullptr};
std::atomic<void*> g_context{nullptr};

}  // namespace

void set_transfer_progress_observer(TransferProgressObserver observer, void* context) {
    g_function.store(nullptr, std::memory_order_release);
    g_context.store(context, std::memory_order_release);
    g_function.store(observer, std::memory_order_release);
}

void report_transfer_progress(std::uint64_t done, std::uint64_t total) {
    const TransferProgressObserver function = g_function.load(std::memory_order_acquire);
    if (function != nullptr) function(g_context.load(std::memory_order_acquire), done, total);
}

}  // namespace kestrel::device
