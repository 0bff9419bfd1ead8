// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kestrel::support::thread_objects {

// Numbered recursive locks with hold counters. The counters exist so that the
// trace can warn when one thread finds an object held by another: the API lock
// and the trace's own lock are thread objects.

// New object's index (from 0 in creation order), or 0 once the registry is disabled.
int create();

// Enters object `index`; out-of-range or destroyed indexes are ignored.
void acquire(int index);

// Leaves object `index`; out-of-range or destroyed indexes are ignored.
void release(int index);

// Disables the registry (library unload): later calls are no-ops.
void destroy_all();

// Holders plus waiters of object `index`; a diagnostic, read by tests.
std::int32_t hold_count(int index);

// Holds a thread object for one scope.
class Hold {
public:
    explicit Hold(int index) : index_(index) { acquire(index_); }
    ~Hold() { release(index_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    int index_;
};

}  // namespace kestrel::support::thread_objects
