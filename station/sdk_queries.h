// SPDX-License-Identifier: MIT
#pragma once

// What the station asks the library in its own process: which programmers
// answer discovery, and an image file's description. Neither talks to a
// programmer's session, so they never get in the way of a worker.

#include <string>
#include <vector>

namespace kestrel::station {

struct Discovered {
    std::string port;     // the port name to connect with
    std::string address;  // its IP address
    std::string name;     // its unique id or name
};

std::vector<Discovered> discover_programmers();

// The description stored in an image file; empty when the file has none or is not an image.
std::string image_description(const std::string& path);

}  // namespace kestrel::station
