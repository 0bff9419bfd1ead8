// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::platform {

// Callers use the Windows object names ("memory_31422834"); POSIX wants one
// leading slash and no other one, so separators inside the name become '_'.
// Returns an empty text for an empty name or when memory runs out.
std::string posix_object_name(std::string_view name) noexcept;

// A block of memory shared by name between processes, zero-filled when it is
// first created. The object outlives the processes that map it (unlike a
// Windows mapping, which goes with its last handle); remove() deletes the name.
class NamedSharedBlock {
public:
    enum class OpenResult { failed, created, opened_existing };

    NamedSharedBlock() noexcept = default;
    ~NamedSharedBlock();
    NamedSharedBlock(const NamedSharedBlock&) = delete;
    NamedSharedBlock& operator=(const NamedSharedBlock&) = delete;

    // Creates the named block or opens the existing one and maps `size` bytes
    // of it read-write. An open block is closed first.
    OpenResult open(std::string_view name, std::size_t size) noexcept;
    void close() noexcept;

    bool is_open() const noexcept { return data_ != nullptr; }
    // True when the last successful open created the object.
    bool created() const noexcept { return created_; }
    std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Deletes the name; processes that have the block mapped keep their view.
    static bool remove(std::string_view name) noexcept;

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
};

// A mutex shared by name between processes: a robust, process-shared pthread
// mutex in its own small named object. A holder that dies leaves it
// "abandoned", and the next lock() obtains it, as a Windows named mutex would.
// One object is used by one thread at a time.
class NamedProcessMutex {
public:
    NamedProcessMutex() noexcept = default;
    ~NamedProcessMutex();
    NamedProcessMutex(const NamedProcessMutex&) = delete;
    NamedProcessMutex& operator=(const NamedProcessMutex&) = delete;

    // Creates the named mutex or opens the existing one. When another process
    // has just created it, waits at most timeout_ms for it to be initialised.
    bool open(std::string_view name, std::uint32_t timeout_ms) noexcept;
    void close() noexcept;
    bool is_open() const noexcept { return shared_ != nullptr; }

    // True when the mutex was obtained within timeout_ms, including from a
    // holder that died. Not recursive: a second lock() by the holder fails.
    bool lock(std::uint32_t timeout_ms) noexcept;
    // Releases the mutex when this object holds it; otherwise does nothing.
    void unlock() noexcept;
    bool is_held() const noexcept { return held_; }

    static bool remove(std::string_view name) noexcept;

private:
    struct SharedState;
    SharedState* shared_ = nullptr;
    bool held_ = false;
};

}  // namespace kestrel::platform
