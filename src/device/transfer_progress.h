// SPDX-License-Identifier: MIT
#pragma once

// Where a store or a compare reports how far it has come: the observer a tool
// that links the library's core set (through the library object), or nobody.
// The shared library never sets one; while none is set a report costs one
// atomic load.

#include <atomic>
#include <cstdint>

namespace kestrel::device {

// Called on the thread that runs the transfer, under the library's lock: it
// must not call back into the library.
using TransferProgressObserver = void (*)(void* context, std::uint64_t done, std::uint64_t total);

class TransferProgress {
public:
    // Replaces the observer (null removes it); safe while a transfer runs.
    void set_observer(TransferProgressObserver observer, void* context);
    void report(std::uint64_t done, std::uint64_t total) const;

private:
    // Two word-sized atomics rather than one pair, which would need libatomic
    // on some targets; the context goes in before the function that reads it.
    std::atomic<TransferProgressObserver> function_{nullptr};
    std::atomic<void*> context_{nullptr};
};

}  // namespace kestrel::device
