// SPDX-License-Identifier: MIT
#include "transfer_bar.h"

#include <utility>

#include "sdk/transfer_observer.h"

namespace kestrelctl {

namespace {

// Rounds up to whole kilobytes: 0 gives "0 KB", 1024 gives "1 KB", 1025 gives "2 KB".
std::string kilobytes(std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

}  // namespace

TransferBar::TransferBar(std::string label) : bar_(std::move(label)) {
    // The callback gets this as its context, and copying is deleted, so the pointer stays the
    // object's for its lifetime.
    kestrel::sdk::set_transfer_progress_observer(&TransferBar::on_progress, this);
}

TransferBar::~TransferBar() {
    // The observer is cleared before the bar finishes, so no late callback draws after the line
    // has ended.
    kestrel::sdk::set_transfer_progress_observer(nullptr, nullptr);
    bar_.finish();
}

void TransferBar::on_progress(void* context, std::uint64_t done, std::uint64_t total) {
    // A zero total is skipped, so the fraction never divides by zero.
    if (total == 0) return;
    auto* self = static_cast<TransferBar*>(context);
    self->bar_.update(static_cast<double>(done) / static_cast<double>(total), kilobytes(done) + " of " + kilobytes(total));
}

}  // namespace kestrelctl
