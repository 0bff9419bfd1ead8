// SPDX-License-Identifier: MIT
#pragma once

// The images a job may use: files of one folder, named by their plain file
// name. A name with a '/', "." or "..", or a symbolic link that leads out
// of the folder, is refused; the file that was checked is the file that is
// read (through the descriptor opened at the check), so a link swapped
// after the check changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "api_error.h"

namespace kestrel::station {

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
    // station's); throws ApiError: 400 for a name that is not
    // allowed, 404 for a file that is not there.
    void copy_image(const std::string& name, const std::string& destination) const;

    // The same checks without the copy, so that a request with a bad image
    // is told so before anything else about it (a busy programmer, say).
    void check_image(const std::string& name) const;

    const std::string& path() const { return folder_; }

private:
    int open_checked(const std::string& name) const;

    std::string folder_;  // resolved: no links, absolute
};

}  // namespace kestrel::station
