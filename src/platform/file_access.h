// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kestrel::platform {

// Files that other processes (other hosts running the SDK, an engineer's
// editor) may read or rewrite while we do. What to retry and for how long is
// the caller's rule; this unit only reports what the file system said.

enum class PathState {
    absent,      // nothing at the path, or a part of it is not a folder
    unreadable,  // there is something, but it could not be opened or examined
    regular_file,
    directory,
    other,  // a FIFO, a device, a socket
};

enum class LockMode { shared, exclusive };

// A file opened read-only by path (a symbolic link is followed). Opening does
// not block, so a FIFO or a device at the path cannot stall the caller.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) noexcept;

    PathState state() const noexcept { return state_; }
    // Bytes in the file when it was opened; 0 unless a regular file.
    std::uint64_t size() const noexcept { return size_; }

    // The advisory whole-file lock, without waiting; it lasts as long as this
    // object. False only when another open file holds a conflicting lock: on a
    // file system without such locks nobody can hold one, so that counts as
    // taken.
    bool try_lock(LockMode mode) noexcept;

    // Appends to `out` until it holds `limit` bytes or the file ends. False
    // when reading fails; what was read so far stays in `out`.
    bool read_up_to(std::string& out, std::size_t limit);

private:
    UniqueFd fd_;
    PathState state_ = PathState::absent;
    std::uint64_t size_ = 0;
};

// What tells one version of a file from the next without reading it: a
// rewrite changes the modification time, the size, or both.
struct FileStamp {
    std::int64_t modified_ns = 0;  // since 1970-01-01 00:00 UTC
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Nothing unless a regular file is at the path (a symbolic link is followed).
std::optional<FileStamp> file_stamp(const std::string& path);

// The whole content of a regular file; nothing when there is none at the path
// or it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

enum class ReplaceResult {
    replaced,
    temporary_refused,  // no file could be created next to the target; nothing changed
    failed,             // nothing changed either (no temporary file is left behind)
};

// Who may read a file the library writes: anyone the process's umask lets,
// or its owner alone (files that hold keys).
enum class FileAccess { usual, owner_only };

// Writes `text` to a temporary file beside the target, flushes it to the disk
// and renames it over the target, so that a reader in another process, or one
// after a power cut, finds either the old content or the new one, never a
// mixture. A symbolic link stays a link (its target is replaced), and a
// replaced file keeps its permission bits, unless it is written for its owner
// only: then it is readable and writable by the owner alone from the start.
ReplaceResult replace_file_atomically(const std::string& path, std::string_view text,
                                      FileAccess access = FileAccess::usual);

// Truncates and rewrites the file where it is: for callers that prefer a
// non-atomic save to none when replace_file_atomically() was refused its
// temporary file.
bool write_file_in_place(const std::string& path, std::string_view text,
                         FileAccess access = FileAccess::usual) noexcept;

}  // namespace kestrel::platform
