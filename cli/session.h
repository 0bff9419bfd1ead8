// SPDX-License-Identifier: MIT
#pragma once

// One connection to a programmer for the length of a command, and the
// library's own account of what went wrong on it.

#include <cstdint>
#include <optional>
#include <string>

#include "output.h"

namespace kestrelctl {

// The library's error code on a handle (0 for the library itself) and its text.
struct LibraryError {
    std::int32_t code = 0;
    std::string text;
};

LibraryError library_error(std::int32_t handle);

// A CliError for a call that failed with `error`: `what` failed, with the
// library's code and a text that names the problem. No programmer, a
// missing file or image number exit with k_exit_not_found; an image file
// the library cannot read with k_exit_input; everything else with
// k_exit_device.
CliError library_failure(const LibraryError& error, const std::string& what);
// The same for the last call that failed on `handle`.
CliError device_failure(std::int32_t handle, const std::string& what);

// The library's own code for the call that just failed on `handle`, if it
// recorded one: a call that merely answered false (a compare that differs)
// leaves none, and the handle's first code is then the programmer's.
std::optional<LibraryError> operation_error(std::int32_t handle);

class Connection {
public:
    // Connects to PORT (IP address, device name, ETHERNET1, USB1, COM3);
    // throws CliError: k_exit_not_found when no programmer answers to that
    // name or at that address, k_exit_device when one does but the connect
    // failed.
    explicit Connection(std::string port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::int32_t handle() const { return handle_; }
    const std::string& port() const { return port_; }

private:
    std::string port_;
    std::int32_t handle_ = 0;
};

// Throws k_exit_not_found when `image` is not among the images the
// programmer holds (both media), naming how many there are.
void require_image(const Connection& connection, std::int32_t image);

// Images on one media (KESTREL_MEDIA_*), through the older per-media count:
// the only way the library tells the internal images from the card's.
std::int32_t images_on_media(const Connection& connection, std::int32_t media);

// Throws k_exit_not_found ("image file X not found") unless `path` is a
// file, and k_exit_input when it cannot be read.
void require_file(const std::string& path, const std::string& kind = "image file");

}  // namespace kestrelctl
