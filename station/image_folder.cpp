// SPDX-License-Identifier: MIT
#include "image_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "sdk_queries.h"

namespace kestrel::station {

namespace {

// Images are firmware files of a few MB; anything far larger is no image.
constexpr off_t k_largest_image = 512LL * 1024 * 1024;

// Returns an empty string when the path cannot be resolved, for example when it does not exist;
// callers treat empty as not found.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// Accepts names under 256 characters that contain no '/' or NUL and are not "." or "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() < 256;
}

// Closes its descriptor on scope exit, so every throw path below releases it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void copy_all(int from, const std::string& destination) {
    // The destination is created with mode 0600 and truncated if it already exists.
    const int to = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (to < 0) throw std::runtime_error("cannot write " + destination);
    Descriptor closing(to);
    char buffer[65536];
    for (;;) {
        // Loops until read returns 0 at end of file. A short write counts as a failure.
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0 || ::write(to, buffer, static_cast<std::size_t>(n)) != n)
            throw std::runtime_error("cannot copy the image to " + destination);
    }
}

}  // namespace

// Resolving once here makes folder_ absolute and free of links, which the prefix test in
// open_checked relies on.
ImageFolder::ImageFolder(const std::string& folder) : folder_(resolved(folder)) {
    if (folder_.empty() || !std::filesystem::is_directory(folder_))
        throw std::runtime_error("image folder " + folder + " is not a folder");
}

// The name's link (if it is one) is resolved and must stay inside the
// folder; then the resolved path is opened without following links and
// checked to be the same regular file the path named.
int ImageFolder::open_checked(const std::string& name) const {
    if (!plain_name(name)) throw ApiError(400, "image " + name + " is not a file name in the image folder");
    const std::string inside = folder_ + "/" + name;
    const std::string target = resolved(inside);
    if (target.empty()) throw ApiError(404, "no image " + name + " in the image folder");
    // The prefix includes the trailing '/', so for folder /srv/img a target of /srv/img2/x fails,
    // and so does the folder itself.
    if (target.compare(0, folder_.size() + 1, folder_ + "/") != 0)
        throw ApiError(400, "image " + name + " leads out of the image folder");
    // O_NOFOLLOW fails if the resolved path has become a link since it was resolved.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw ApiError(404, "cannot open image " + name);
    struct stat opened {};
    struct stat named {};
    // The opened file must be regular, at most 512 MB, and have the same inode and device as the
    // path now names.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size > k_largest_image ||
        ::stat(target.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
        ::close(fd);
        throw ApiError(400, "image " + name + " is not a regular file of the image folder");
    }
    // The caller owns the returned descriptor and must close it.
    return fd;
}

std::vector<ImageEntry> ImageFolder::list() const {
    std::vector<ImageEntry> images;
    std::error_code error;
    // An error opening the folder goes into `error` and leaves the loop with no entries, so the
    // list is empty instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        try {
            Descriptor fd(open_checked(name));
            struct stat facts {};
            ::fstat(fd.get(), &facts);
            // The description reads through /proc/self/fd, so it describes the descriptor's file,
            // the one that passed the checks.
            images.push_back({name, image_description("/proc/self/fd/" + std::to_string(fd.get())),
                              static_cast<std::uint64_t>(facts.st_size)});
        } catch (const ApiError&) {
            // Links out of the folder, folders and the like are not images to offer.
        }
    }
    // Sorted by file name, since directory order is unspecified.
    std::sort(images.begin(), images.end(), [](const ImageEntry& a, const ImageEntry& b) { return a.file < b.file; });
    return images;
}

// Opens the file and closes it at once, only to get open_checked's throws.
void ImageFolder::check_image(const std::string& name) const { Descriptor fd(open_checked(name)); }

void ImageFolder::copy_image(const std::string& name, const std::string& destination) const {
    Descriptor fd(open_checked(name));
    copy_all(fd.get(), destination);
}

}  // namespace kestrel::station
