// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_shared_memory.h"

namespace kestrel::support {

// The machine-wide table of lock slots that keeps the USB driver start from
// running in two processes at once.
inline constexpr char k_shared_slot_table_block_name[] = "memory_31422834";
inline constexpr char k_shared_slot_table_mutex_name[] = "mutex_31422834";
inline constexpr std::uint32_t k_shared_slot_table_size = 1000;
inline constexpr std::uint32_t k_shared_slot_size = 16;
inline constexpr int k_usb_driver_start_slot = 1;

// A named memory block and the named mutex that guards it. Not thread-safe:
// one thread at a time uses an object.
class TSharedMemoryClass {
public:
    // Nothing is opened yet.
    TSharedMemoryClass(std::string block_name, std::uint32_t size, std::string mutex_name);
    ~TSharedMemoryClass();
    TSharedMemoryClass(const TSharedMemoryClass&) = delete;
    TSharedMemoryClass& operator=(const TSharedMemoryClass&) = delete;

    // Creates or opens the block and maps all of it; true when the view is mapped.
    bool open(std::uint32_t lock_timeout_ms) noexcept;
    // Unmaps the block and lets go of the mutex.
    void close() noexcept;

    // True when the named mutex was obtained within timeout_ms; a holder that
    // died counts as released.
    bool lock(std::uint32_t timeout_ms) noexcept;
    void unlock() noexcept;

    bool is_mapped() const noexcept { return mapped_; }
    bool open_attempted() const noexcept { return open_attempted_; }
    // The whole block while mapped, else nullptr.
    std::byte* view() const noexcept { return mapped_ ? block_.data() : nullptr; }
    std::uint32_t size() const noexcept { return size_; }
    const std::string& block_name() const noexcept { return block_name_; }
    const std::string& mutex_name() const noexcept { return mutex_name_; }

private:
    std::string block_name_;
    std::string mutex_name_;
    std::uint32_t size_;
    platform::NamedSharedBlock block_;
    platform::NamedProcessMutex mutex_;
    bool open_attempted_ = false;
    bool mapped_ = false;
};

// What a slot holds: the owner id (0, 0 when free) and the time of taking on
// the holder's own microsecond clock.
struct SharedSlot {
    std::uint32_t owner_first = 0;
    std::uint32_t owner_second = 0;
    std::uint64_t taken_at_us = 0;

    friend bool operator==(const SharedSlot&, const SharedSlot&) = default;
};

struct SharedSlotOwner {
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    friend bool operator==(const SharedSlotOwner&, const SharedSlotOwner&) = default;
};

// Slot s of a mapped table view; the caller checks that s lies in the table.
SharedSlot read_shared_slot(const std::byte* view, int slot) noexcept;
void write_shared_slot(std::byte* view, int slot, const SharedSlot& contents) noexcept;

// Waits until this process holds the slot. A slot that has looked unchanged
// for more than staleness_limit_ms (on this process's clock) is taken over.
// Returns true when held; false when the slot lies outside the table or the
// table or its mutex cannot be used, and the caller then goes on unprotected.
bool acquire_shared_slot(int slot, std::uint32_t staleness_limit_ms, std::uint32_t poll_pause_ms) noexcept;
// Frees the slot when this process holds it; takes no lock.
void release_shared_slot(int slot) noexcept;
// Unmaps the table at library unload; a later acquire opens it again.
void destroy_shared_slot_table() noexcept;

// This process's owner id, drawn on first use.
SharedSlotOwner shared_slot_owner_id() noexcept;

// Points the table at other names (empty texts: the real ones) and closes the
// current table, so that tests do not share the machine-wide table.
void use_shared_slot_table_names_for_testing(std::string_view block_name, std::string_view mutex_name);

}  // namespace kestrel::support
