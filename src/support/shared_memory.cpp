// SPDX-License-Identifier: MIT
#include "support/shared_memory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "platform/monotonic_clock.h"
#include "support/microsecond_clock.h"

namespace kestrel::support {

static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "slot words are shared with other processes and need lock-free atomics");

namespace {

// Long enough for any other process's few word accesses of one poll.
constexpr std::uint32_t k_table_lock_timeout_ms = 1000;
constexpr std::uint32_t k_owner_word_range = 0x7FFFFFFE;

// Everything the slot table keeps per process. Callers are already serialised
// by the API lock; `guard` is there for the threads that are not (unload, tests).
struct SlotTableState {
    std::mutex guard;
    std::unique_ptr<TSharedMemoryClass> table;
    std::optional<SharedSlotOwner> owner;
    std::string block_name{k_shared_slot_table_block_name};
    std::string mutex_name{k_shared_slot_table_mutex_name};
};

// This process's view of the machine-wide slot table, which is shared by every
// process on the machine. Never destroyed: the library's unload object may
// reach this unit after the static objects of this file would already have
// been torn down.
SlotTableState& the_slot_table() {
    static SlotTableState* const state = new SlotTableState;
    return *state;
}

SharedSlotOwner draw_owner_id() {
    // Seeded from the clock; the extra entropy keeps two processes that start
    // in the same microsecond from drawing the same id.
    const std::uint64_t now = absolute_microsecond_clock();
    std::uint32_t entropy = 0;
    try {
        std::random_device device;
        entropy = device();
    } catch (...) {
    }
    std::seed_seq seed{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32), entropy};
    std::mt19937 generator(seed);
    // 1 + a number below 0x7FFFFFFE: never 0, which marks a free slot.
    std::uniform_int_distribution<std::uint32_t> word(0, k_owner_word_range - 1);
    SharedSlotOwner owner;
    owner.first = 1 + word(generator);
    owner.second = 1 + word(generator);
    return owner;
}

SharedSlotOwner owner_id_locked(SlotTableState& state) {
    if (!state.owner) state.owner = draw_owner_id();
    return *state.owner;
}

bool slot_within(int slot, std::uint32_t table_size) noexcept {
    return slot >= 0 && static_cast<std::uint64_t>(slot) < table_size / k_shared_slot_size;
}

// Other processes read and write these words concurrently (release takes no
// lock), so every access is atomic; the named mutex orders the rest.
std::atomic_ref<std::uint32_t> slot_word(std::byte* view, int slot, std::size_t offset) noexcept {
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(view + static_cast<std::size_t>(slot) * k_shared_slot_size + offset));
}

std::atomic_ref<std::uint64_t> slot_time(std::byte* view, int slot) noexcept {
    return std::atomic_ref<std::uint64_t>(
        *reinterpret_cast<std::uint64_t*>(view + static_cast<std::size_t>(slot) * k_shared_slot_size + 8));
}

bool is_free(const SharedSlot& slot) noexcept { return slot.owner_first == 0 && slot.owner_second == 0; }

}  // namespace

TSharedMemoryClass::TSharedMemoryClass(std::string block_name, std::uint32_t size, std::string mutex_name)
    : block_name_(std::move(block_name)), mutex_name_(std::move(mutex_name)), size_(size) {}

TSharedMemoryClass::~TSharedMemoryClass() { close(); }

bool TSharedMemoryClass::open(std::uint32_t /*lock_timeout_ms*/) noexcept {
    open_attempted_ = true;
    mapped_ = false;
    // On Windows a newly created block is cleared under the lock. A new POSIX
    // object is already zero-filled by the kernel, and clearing it again could
    // wipe a slot that another process took between our create and our lock,
    // so no lock is taken here.
    mapped_ = block_.open(block_name_, size_) != platform::NamedSharedBlock::OpenResult::failed;
    return mapped_;
}

void TSharedMemoryClass::close() noexcept {
    mapped_ = false;
    block_.close();
    // Releases the mutex too if it is still held, so that closing never leaves
    // other processes waiting on a lock nobody will give back.
    mutex_.close();
    open_attempted_ = false;
}

bool TSharedMemoryClass::lock(std::uint32_t timeout_ms) noexcept {
    // The mutex object stays open between locks: re-opening it every poll would
    // only add two system calls and a mapping each time.
    if (!mutex_.is_open()) {
        const std::int64_t start = platform::monotonic_counter();
        if (!mutex_.open(mutex_name_, timeout_ms)) return false;
        const std::int64_t spent_ms =
            (platform::monotonic_counter() - start) / (platform::k_monotonic_frequency / 1000);
        timeout_ms = spent_ms >= timeout_ms ? 0 : timeout_ms - static_cast<std::uint32_t>(spent_ms);
    }
    return mutex_.lock(timeout_ms);
}

void TSharedMemoryClass::unlock() noexcept { mutex_.unlock(); }

SharedSlot read_shared_slot(const std::byte* view, int slot) noexcept {
    // atomic_ref wants a non-const object; loads do not modify it.
    auto* words = const_cast<std::byte*>(view);
    return SharedSlot{slot_word(words, slot, 0).load(std::memory_order_relaxed),
                      slot_word(words, slot, 4).load(std::memory_order_relaxed),
                      slot_time(words, slot).load(std::memory_order_relaxed)};
}

void write_shared_slot(std::byte* view, int slot, const SharedSlot& contents) noexcept {
    slot_word(view, slot, 0).store(contents.owner_first, std::memory_order_relaxed);
    slot_word(view, slot, 4).store(contents.owner_second, std::memory_order_relaxed);
    slot_time(view, slot).store(contents.taken_at_us, std::memory_order_relaxed);
}

bool acquire_shared_slot(int slot, std::uint32_t staleness_limit_ms, std::uint32_t poll_pause_ms) noexcept {
    try {
        SlotTableState& state = the_slot_table();
        SharedSlotOwner owner;
        {
            std::lock_guard guard(state.guard);
            owner = owner_id_locked(state);
            if (!state.table) {
                state.table = std::make_unique<TSharedMemoryClass>(state.block_name, k_shared_slot_table_size,
                                                                   state.mutex_name);
            }
            if (!slot_within(slot, state.table->size())) return false;
            if (!state.table->is_mapped()) state.table->open(k_table_lock_timeout_ms);
            if (!state.table->is_mapped()) return false;
        }

        const std::uint64_t limit_us = std::uint64_t{staleness_limit_ms} * 1000;
        // Staleness is judged only on this process's clock, from the last change
        // seen here: other processes' time stamps are on clocks of their own.
        std::uint64_t start = microsecond_clock();
        SharedSlot last_seen{};
        for (;;) {
            bool held = false;
            {
                std::lock_guard guard(state.guard);
                TSharedMemoryClass* table = state.table.get();
                // Unloaded (or re-pointed by a test) while this caller slept.
                if (table == nullptr || !table->is_mapped() || !slot_within(slot, table->size())) return false;
                if (!table->lock(k_table_lock_timeout_ms)) return false;
                const SharedSlot seen = read_shared_slot(table->view(), slot);
                const std::uint64_t now = microsecond_clock();
                if (seen != last_seen) {
                    start = now;
                    last_seen = seen;
                }
                if (is_free(seen) || now - start > limit_us) {
                    write_shared_slot(table->view(), slot, SharedSlot{owner.first, owner.second, now});
                    const SharedSlot written = read_shared_slot(table->view(), slot);
                    held = written.owner_first == owner.first && written.owner_second == owner.second;
                }
                table->unlock();
            }
            if (held) return true;
            if (poll_pause_ms > 0) platform::sleep_milliseconds(poll_pause_ms);
        }
    } catch (...) {
        return false;
    }
}

void release_shared_slot(int slot) noexcept {
    try {
        SlotTableState& state = the_slot_table();
        std::lock_guard guard(state.guard);
        TSharedMemoryClass* table = state.table.get();
        if (table == nullptr || !slot_within(slot, table->size()) || !table->is_mapped() || !state.owner) return;
        std::byte* view = table->view();
        const SharedSlot current = read_shared_slot(view, slot);
        if (current.owner_first != state.owner->first || current.owner_second != state.owner->second) return;
        // The time stamp stays: a waiter sees the owner change, which is enough.
        slot_word(view, slot, 0).store(0, std::memory_order_relaxed);
        slot_word(view, slot, 4).store(0, std::memory_order_relaxed);
    } catch (...) {
    }
}

void destroy_shared_slot_table() noexcept {
    try {
        SlotTableState& state = the_slot_table();
        std::lock_guard guard(state.guard);
        state.table.reset();
    } catch (...) {
    }
}

SharedSlotOwner shared_slot_owner_id() noexcept {
    try {
        SlotTableState& state = the_slot_table();
        std::lock_guard guard(state.guard);
        return owner_id_locked(state);
    } catch (...) {
        return {};
    }
}

void use_shared_slot_table_names_for_testing(std::string_view block_name, std::string_view mutex_name) {
    SlotTableState& state = the_slot_table();
    std::lock_guard guard(state.guard);
    state.table.reset();
    state.block_name = block_name.empty() ? std::string_view{k_shared_slot_table_block_name} : block_name;
    state.mutex_name = mutex_name.empty() ? std::string_view{k_shared_slot_table_mutex_name} : mutex_name;
}

}  // namespace kestrel::support
