// SPDX-License-Identifier: MIT
#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace kestrel::platform {

namespace {

// write() may put fewer bytes than asked, so the rest is offered again; EINTR retries, and any
// other error gives up. An empty text returns true without writing.
bool write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Some file systems (NFS among them) report a failed write only when the file
// is closed, so a save must see close()'s result.
bool close_reporting(UniqueFd& fd) noexcept { return ::close(fd.release()) == 0; }

// Renaming over a symbolic link would replace the link itself with a file.
std::string file_behind_links(const std::string& path) {
    struct stat link_info {};
    // A path that does not exist, or is no link, is used as it stands.
    if (::lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode)) return path;
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    // If the link cannot be resolved (it dangles, say), the link path itself is returned, and the
    // rename then replaces the link.
    return error ? path : resolved.string();
}

// Unique per process and call, so that two writers never share a temporary file.
std::string temporary_name_next_to(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    // In process 4123 a target "a.json" gives "a.json.~4123-0", then "a.json.~4123-1"; the pid
    // separates processes and the atomic counter separates calls within one.
    return target + ".~" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(counter.fetch_add(1));
}

// 0666 is still narrowed by the process's umask at creation.
mode_t creation_mode(FileAccess access) { return access == FileAccess::owner_only ? 0600 : 0666; }

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path) noexcept
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (!fd_) {
        // Only ENOENT and ENOTDIR mean nothing is there; any other failure, such as a permission
        // error, counts as unreadable.
        state_ = (errno == ENOENT || errno == ENOTDIR) ? PathState::absent : PathState::unreadable;
        return;
    }
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        state_ = PathState::unreadable;
        return;
    }
    if (S_ISREG(info.st_mode)) {
        state_ = PathState::regular_file;
        size_ = static_cast<std::uint64_t>(info.st_size);
    } else {
        state_ = S_ISDIR(info.st_mode) ? PathState::directory : PathState::other;
    }
}

bool ReadOnlyFile::try_lock(LockMode mode) noexcept {
    if (!fd_) return false;
    const int operation = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
    // LOCK_NB keeps flock from waiting. EWOULDBLOCK means a conflicting lock is held elsewhere;
    // any other error returns true, which counts the lock as taken.
    while (::flock(fd_.get(), operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

bool ReadOnlyFile::read_up_to(std::string& out, std::size_t limit) {
    if (!fd_) return false;
    char buffer[65536];
    while (out.size() < limit) {
        // Each read asks for no more than the buffer holds and never past `limit`.
        const std::size_t wanted = std::min(sizeof buffer, limit - out.size());
        const ssize_t got = ::read(fd_.get(), buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file ends the loop with success and whatever was read.
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    constexpr std::int64_t k_ns_per_second = 1'000'000'000;
    // A time of 5 s plus 20 ns gives modified_ns 5000000020.
    return FileStamp{static_cast<std::int64_t>(info.st_mtim.tv_sec) * k_ns_per_second + info.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::string> read_whole_file(const std::string& path) {
    ReadOnlyFile file(path);
    if (file.state() != PathState::regular_file) return std::nullopt;
    std::string content;
    // No limit: the size seen at open is not used, so a file that grew since is read to its end.
    if (!file.read_up_to(content, std::numeric_limits<std::size_t>::max())) return std::nullopt;
    return content;
}

ReplaceResult replace_file_atomically(const std::string& path, std::string_view text, FileAccess access) {
    const std::string target = file_behind_links(path);
    struct stat existing {};
    // Records whether a target exists, so its permission bits can be carried over.
    const bool replacing = ::stat(target.c_str(), &existing) == 0;

    const std::string temporary = temporary_name_next_to(target);
    // O_EXCL never reuses or writes through an existing file of that name; on refusal the target
    // is untouched.
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode(access)));
    if (!out) return ReplaceResult::temporary_refused;
    // Mask 07777 copies the permission, setuid, setgid and sticky bits. Owner-only files keep the
    // 0600 they were created with.
    if (replacing && access == FileAccess::usual) ::fchmod(out.get(), existing.st_mode & 07777);
    // Every byte is written, flushed with fsync and closed before the rename, so the rename never
    // publishes unflushed data. close_reporting releases the descriptor, so UniqueFd does not
    // close it again.
    const bool written = write_all(out.get(), text) && ::fsync(out.get()) == 0 && close_reporting(out);
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ReplaceResult::failed;
    }
    return ReplaceResult::replaced;
}

bool write_file_in_place(const std::string& path, std::string_view text, FileAccess access) noexcept {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, creation_mode(access)));
    // An existing file keeps its bits on open; narrow them before the key goes in.
    if (out && access == FileAccess::owner_only && ::fchmod(out.get(), 0600) != 0) return false;
    // A failed open gives false; close's result counts, as in the atomic path.
    return out && write_all(out.get(), text) && close_reporting(out);
}

}  // namespace kestrel::platform
