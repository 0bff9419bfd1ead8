// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

namespace kxusb {

class Device;
class Driver;

// The process-wide table of the handles the companion has given out, so that
// every call can tell its own live objects from null or foreign pointers.
namespace registry {

// False when another registered device has the same low 32 bits of address
// (the SDK names devices by them); the caller then tries another object.
bool add_device(const std::shared_ptr<Device>& device);
void remove_device(const Device* device);
// The registered device at that address, or null.
std::shared_ptr<Device> find_device(const void* handle);

void add_driver(Driver* driver);
// Removes and returns the driver when it is registered; only one caller gets it.
Driver* take_driver(void* handle);

}  // namespace registry
}  // namespace kxusb
