// SPDX-License-Identifier: MIT
#include "platform/named_shared_memory.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/monotonic_clock.h"
#include "platform/unique_fd.h"

#if defined(__SANITIZE_THREAD__)
#define KESTREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTREL_THREAD_SANITIZER 1
#endif
#endif
#if defined(KESTREL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrel::platform {

struct NamedProcessMutex::SharedState {
    // Written last by the creator; nobody touches `mutex` before it reads k_ready.
    std::uint32_t ready;
    std::uint32_t reserved;
    pthread_mutex_t mutex;
};

namespace {

// Owner-only, like the default security of a Windows named object: a process
// of another user cannot open it and goes on without the cross-process lock.
constexpr mode_t k_object_mode = 0600;
constexpr std::uint32_t k_ready = 0x4B4D5458;  // "KMTX"
// A name that vanishes between the failed exclusive create and the plain open
// was removed by someone else; trying again a few times creates it afresh.
constexpr int k_open_attempts = 8;

struct OpenedObject {
    UniqueFd fd;
    bool created = false;
};

OpenedObject open_or_create(const std::string& posix_name) noexcept {
    for (int attempt = 0; attempt < k_open_attempts; ++attempt) {
        int fd = shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, k_object_mode);
        if (fd >= 0) return {UniqueFd(fd), true};
        if (errno == EINTR) continue;
        if (errno != EEXIST) return {};
        fd = shm_open(posix_name.c_str(), O_RDWR, 0);
        if (fd >= 0) return {UniqueFd(fd), false};
        if (errno != ENOENT && errno != EINTR) return {};
    }
    return {};
}

// Both the creator and anyone who opens the object right after its creation
// may find it still empty; whoever comes first gives it its size, so a mapping
// never reaches past the end of the object (which would fault on access).
bool ensure_size(int fd, std::size_t size) noexcept {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    if (status.st_size >= static_cast<off_t>(size)) return true;
    while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void* map_object(int fd, std::size_t size) noexcept {
    if (!ensure_size(fd, size)) return nullptr;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

bool initialise_mutex(pthread_mutex_t* mutex) noexcept {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    // Error-checking, so that a stray unlock is refused instead of undefined.
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

std::int64_t deadline_after(std::uint32_t timeout_ms) noexcept {
    return monotonic_counter() + static_cast<std::int64_t>(timeout_ms) * (k_monotonic_frequency / 1000);
}

}  // namespace

std::string posix_object_name(std::string_view name) noexcept {
    if (name.empty()) return {};
    try {
        std::string result;
        result.reserve(name.size() + 1);
        result.push_back('/');
        for (char c : name) result.push_back(c == '/' || c == '\\' ? '_' : c);
        return result;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

NamedSharedBlock::~NamedSharedBlock() { close(); }

NamedSharedBlock::OpenResult NamedSharedBlock::open(std::string_view name, std::size_t size) noexcept {
    close();
    const std::string posix_name = posix_object_name(name);
    if (posix_name.empty() || size == 0) return OpenResult::failed;
    // The mapping keeps the object alive, so its descriptor may close with `object`.
    const OpenedObject object = open_or_create(posix_name);
    if (!object.fd) return OpenResult::failed;
    void* view = map_object(object.fd.get(), size);
    if (view == nullptr) {
        // A half-made object would only make every later open fail the same way.
        if (object.created) shm_unlink(posix_name.c_str());
        return OpenResult::failed;
    }
    data_ = static_cast<std::byte*>(view);
    size_ = size;
    created_ = object.created;
    return created_ ? OpenResult::created : OpenResult::opened_existing;
}

void NamedSharedBlock::close() noexcept {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    created_ = false;
}

bool NamedSharedBlock::remove(std::string_view name) noexcept {
    const std::string posix_name = posix_object_name(name);
    return !posix_name.empty() && shm_unlink(posix_name.c_str()) == 0;
}

NamedProcessMutex::~NamedProcessMutex() { close(); }

bool NamedProcessMutex::open(std::string_view name, std::uint32_t timeout_ms) noexcept {
    close();
    const std::string posix_name = posix_object_name(name);
    if (posix_name.empty()) return false;
    const std::int64_t deadline = deadline_after(timeout_ms);
    const OpenedObject object = open_or_create(posix_name);
    if (!object.fd) return false;
    void* view = map_object(object.fd.get(), sizeof(SharedState));
    if (view == nullptr) {
        if (object.created) shm_unlink(posix_name.c_str());
        return false;
    }
    auto* state = static_cast<SharedState*>(view);
    std::atomic_ref<std::uint32_t> ready(state->ready);
    if (object.created) {
        // Only the winner of the exclusive create initialises the mutex; two
        // initialisations racing each other could wipe a lock already taken.
        if (!initialise_mutex(&state->mutex)) {
            munmap(view, sizeof(SharedState));
            shm_unlink(posix_name.c_str());
            return false;
        }
        ready.store(k_ready, std::memory_order_release);
    } else {
        // The creator may still be between its create and its initialisation.
        while (ready.load(std::memory_order_acquire) != k_ready) {
            if (monotonic_counter() >= deadline) {
                munmap(view, sizeof(SharedState));
                return false;
            }
            sleep_milliseconds(1);
        }
    }
    shared_ = state;
    return true;
}

void NamedProcessMutex::close() noexcept {
    unlock();
    if (shared_ != nullptr) munmap(shared_, sizeof(SharedState));
    shared_ = nullptr;
}

bool NamedProcessMutex::lock(std::uint32_t timeout_ms) noexcept {
    if (shared_ == nullptr || held_) return false;
    pthread_mutex_t* mutex = &shared_->mutex;
    // Trying first costs nothing and settles the usual cases, including a
    // holder found dead, without a deadline.
    int result = pthread_mutex_trylock(mutex);
    bool abandoned_during_wait = false;
    if (result == EBUSY) {
        // The timed lock only takes an absolute real-time deadline.
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000L;
        if (deadline.tv_nsec >= 1'000'000'000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000L;
        }
        result = pthread_mutex_timedlock(mutex, &deadline);
        abandoned_during_wait = result == EOWNERDEAD;
    }
    if (result == EOWNERDEAD) {
        // The previous holder died inside its critical section. Like an
        // abandoned Windows mutex this counts as obtained; the mutex must be
        // marked consistent, or the next unlock would leave it unusable for
        // every process.
        pthread_mutex_consistent(mutex);
#if defined(KESTREL_THREAD_SANITIZER)
        // ThreadSanitizer records a timed lock only when it returns 0; without
        // this it would take our later unlock for one of a mutex not held.
        if (abandoned_during_wait) {
            __tsan_mutex_pre_lock(mutex, 0);
            __tsan_mutex_post_lock(mutex, 0, 0);
        }
#else
        (void)abandoned_during_wait;
#endif
        held_ = true;
        return true;
    }
    held_ = result == 0;
    return held_;
}

void NamedProcessMutex::unlock() noexcept {
    if (!held_) return;
    held_ = false;
    pthread_mutex_unlock(&shared_->mutex);
}

bool NamedProcessMutex::remove(std::string_view name) noexcept {
    const std::string posix_name = posix_object_name(name);
    return !posix_name.empty() && shm_unlink(posix_name.c_str()) == 0;
}

}  // namespace kestrel::platform
