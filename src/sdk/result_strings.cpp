// SPDX-License-Identifier: MIT
#include "sdk/result_strings.h"

#include <deque>
#include <memory>
#include <mutex>

#include "sdk/library.h"

namespace kestrel::sdk {

namespace {

// A slot keeps its memory for texts of similar length, but one large text
// (a property list, a debug log) must not hold on to it for good.
bool holds_far_more_than(const std::string& slot, std::size_t needed) {
    constexpr std::size_t k_always_kept = 1024;
    return slot.capacity() > k_always_kept && slot.capacity() / 4 > needed;
}

}  // namespace

const char* ResultRing::store(std::string_view text) {
    std::string& slot = slots[next];
    next = (next + 1) % slots.size();
    if (holds_far_more_than(slot, text.size())) {
        std::string(text).swap(slot);  // a move assignment of a short text would keep the old buffer
    } else {
        slot.assign(text);
    }
    return slot.c_str();
}

const char* ResultRing::store_taking(std::string&& text) {
    if (holds_far_more_than(text, text.size())) return store(std::string_view(text));
    std::string& slot = slots[next];
    next = (next + 1) % slots.size();
    slot = std::move(text);
    return slot.c_str();
}

namespace {

// Rings of threads that have ended. A host may still hold such a thread's
// texts, so a ring is not freed but waits here for the next new thread; the
// one that has waited longest goes first. Memory stays bounded by the most
// threads that ever held a ring at once.
class RingPool {
public:
    std::unique_ptr<ResultRing> take() {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) return std::make_unique<ResultRing>();
        std::unique_ptr<ResultRing> ring = std::move(idle_.front());
        idle_.pop_front();
        return ring;
    }

    void give_back(std::unique_ptr<ResultRing> ring) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(ring));
    }

private:
    std::mutex mutex_;
    std::deque<std::unique_ptr<ResultRing>> idle_;
};

// The rings of threads that ended, for the next threads to take: a fact of the
// process's threads, not of one library.
RingPool& ring_pool() {
    // Leaked on purpose: threads may end after static destructors have run.
    static auto* pool = new RingPool;
    return *pool;
}

// Outlives the lease below (no destructor), so a late call can still ask it.
thread_local bool t_ring_handed_back = false;

// A thread's ring, taken at its first text and handed back when it ends.
struct RingLease {
    std::unique_ptr<ResultRing> ring;

    ~RingLease() {
        t_ring_handed_back = true;
        if (ring) ring_pool().give_back(std::move(ring));
    }
};

thread_local RingLease t_lease;

}  // namespace

namespace {

// A call from a thread's own end (a host's thread-exit destructor) finds its
// ring already handed back; the shared ring serves it, under the API lock
// that every caller holds.
ResultRing& calling_threads_ring() {
    if (t_ring_handed_back) return library().late_results;
    if (!t_lease.ring) t_lease.ring = ring_pool().take();
    return *t_lease.ring;
}

}  // namespace

const char* return_string(std::string_view text) { return calling_threads_ring().store(text); }

const char* return_taken_string(std::string&& text) { return calling_threads_ring().store_taking(std::move(text)); }

}  // namespace kestrel::sdk
