// SPDX-License-Identifier: MIT
#include "support/thread_objects.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::support::thread_objects {
namespace {

// A handful of objects exist (API lock, trace lock, settings helpers); a fixed
// table lets acquire and release read it without a lock of their own.
constexpr int k_capacity = 64;

// A recursive lock that knows its owner, so that a release by a thread that
// does not hold it is ignored instead of corrupting the lock. The lock word
// is a futex-style one (0 free, 1 held, 2 held with a thread waiting): every
// export takes the API lock, nearly always uncontended, and then entering and
// leaving is one atomic instruction each, where a pthread mutex costs about
// sixty instructions of checks; a waiter sleeps in the kernel all the same.
class RecursiveSection {
public:
    void enter() {
        const auto self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    bool held_by_caller() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    void leave() {
        if (!held_by_caller()) return;
        if (--depth_ == 0) {
            owner_.store(std::thread::id{}, std::memory_order_relaxed);
            unlock();
        }
    }

private:
    static constexpr std::uint32_t k_free = 0, k_held = 1, k_waited_for = 2;

    void lock() {
        std::uint32_t seen = k_free;
        if (word_.compare_exchange_strong(seen, k_held, std::memory_order_acquire, std::memory_order_relaxed)) return;
        // Whoever takes it from here on marks it waited for, so that its
        // release wakes the next sleeper; a spurious wake only costs a retry.
        while (word_.exchange(k_waited_for, std::memory_order_acquire) != k_free) word_.wait(k_waited_for);
    }

    void unlock() {
        if (word_.exchange(k_free, std::memory_order_release) == k_waited_for) word_.notify_one();
    }

    std::atomic<std::uint32_t> word_{k_free};
    std::atomic<std::thread::id> owner_{};
    std::uint32_t depth_ = 0;  // touched only by the owner
};

struct ThreadObject {
    RecursiveSection section;
    std::atomic<std::int32_t> holds{0};
};

struct Registry {
    std::mutex growth;
    std::atomic<bool> enabled{true};
    std::atomic<int> count{0};
    std::array<std::atomic<ThreadObject*>, k_capacity> objects{};
};

Registry& registry() {
    // Leaked on purpose: locks are taken during unload, after static destructors may have run.
    static Registry* instance = new Registry;
    return *instance;
}

ThreadObject* find(int index) {
    Registry& reg = registry();
    if (!reg.enabled.load(std::memory_order_acquire)) return nullptr;
    if (index < 0 || index >= reg.count.load(std::memory_order_acquire)) return nullptr;
    return reg.objects[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
}

}  // namespace

int create() {
    Registry& reg = registry();
    std::lock_guard guard(reg.growth);
    int index = reg.count.load(std::memory_order_relaxed);
    if (!reg.enabled.load(std::memory_order_relaxed) || index >= k_capacity) return 0;
    reg.objects[static_cast<std::size_t>(index)].store(new ThreadObject, std::memory_order_release);
    reg.count.store(index + 1, std::memory_order_release);
    return index;
}

void acquire(int index) {
    ThreadObject* object = find(index);
    if (!object) return;
    const bool contended = object->holds.load(std::memory_order_relaxed) > 0;
    const bool tracing = contended && trace::on();
    if (tracing) {
        trace::write_line(concat("WARNING!!!!! Aquiring thread object #", index,
                                 " while already held by another thread!48329043252 : "));
        trace::write_line(concat("Thread ", trace::thread_tag(), " Acquiring thread object #", index,
                                 " NumberHolds=", object->holds.load(std::memory_order_relaxed)));
    }
    object->holds.fetch_add(1, std::memory_order_relaxed);
    object->section.enter();
    if (tracing) {
        trace::write_line(concat("Thread ", trace::thread_tag(), " Acquired thread object #", index,
                                 " NumberHolds=", object->holds.load(std::memory_order_relaxed)));
    }
}

void release(int index) {
    ThreadObject* object = find(index);
    if (!object) return;
    const bool waited_for = object->holds.load(std::memory_order_relaxed) > 1 && trace::on();
    if (waited_for) {
        trace::write_line(concat("WARNING!!!!! Releasing Thread object #", index,
                                 " with Pending Routine Waiting 48329043252 : "));
    }
    // The count drops before the section is left, so a waiter that gets in next sees itself alone.
    // The caller's own acquire counted it, so the count is above zero here.
    if (object->section.held_by_caller()) {
        object->holds.fetch_sub(1, std::memory_order_relaxed);
        object->section.leave();
    }
    if (waited_for) {
        trace::write_line(concat("Thread ", trace::thread_tag(), " Released thread object #", index,
                                 " NumberHolds=", object->holds.load(std::memory_order_relaxed)));
    }
}

void destroy_all() {
    Registry& reg = registry();
    std::lock_guard guard(reg.growth);
    if (!reg.enabled.exchange(false, std::memory_order_acq_rel)) return;
    // Objects still held are left alone; the rest are freed. Nothing reaches
    // them any more because the registry is disabled.
    for (int i = 0; i < reg.count.load(std::memory_order_relaxed); ++i) {
        ThreadObject* object = reg.objects[static_cast<std::size_t>(i)].exchange(nullptr);
        if (object && object->holds.load(std::memory_order_relaxed) == 0) delete object;
    }
    reg.count.store(0, std::memory_order_release);
}

std::int32_t hold_count(int index) {
    ThreadObject* object = find(index);
    return object ? object->holds.load(std::memory_order_relaxed) : 0;
}

}  // namespace kestrel::support::thread_objects

