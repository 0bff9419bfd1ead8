// SPDX-License-Identifier: MIT
#pragma once

// The images a job may use: files of one folder, named by their plain file
// name. A name with a '/', "." or "..", or a symbolic link that leads out
// of the folder, is refused; the file that was checked is the file that is
// read (through the descriptor opened at the check), so a link swapped
// after the check changes nothing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::station {

// A name that is not allowed (400), or a file that is not there (404).
class ImageRefused : public std::runtime_error {
public:
    ImageRefused(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct ImageEntry {
    std::string file;
    std::string description;
    std::uint64_t bytes = 0;
};

class ImageFolder {
public:
    // Throws std::runtime_error when the folder is not there.
    explicit ImageFolder(const std::string& folder);

    std::vector<ImageEntry> list() const;

    // Copies the image `name` to `destination` (a private file of the
    // station's); throws ImageRefused.
    void copy_image(const std::string& name, const std::string& destination) const;

    const std::string& path() const { return folder_; }

private:
    int open_checked(const std::string& name) const;

    std::string folder_;  // resolved: no links, absolute
};

}  // namespace kestrel::station
