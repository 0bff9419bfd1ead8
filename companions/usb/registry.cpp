// SPDX-License-Identifier: MIT
#include "registry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kxusb::registry {

namespace {

struct Table {
    std::mutex mutex;
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<Driver*> drivers;
};

// Never destroyed: a caller's thread may still ask after static destruction began.
Table& table() {
    static Table* instance = new Table;
    return *instance;
}

// Truncates to the low 32 bits, so two addresses that differ only above bit 31 count as equal.
std::uint32_t low_bits(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

bool add_device(const std::shared_ptr<Device>& device) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& known : t.devices)
        if (low_bits(known.get()) == low_bits(device.get())) return false;
    t.devices.push_back(device);
    return true;
}

void remove_device(const Device* device) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Matches the exact address; an unknown pointer changes nothing. Only the table's reference is
    // dropped, and other shared_ptr holders keep the object alive.
    std::erase_if(t.devices, [&](const auto& known) { return known.get() == device; });
}

std::shared_ptr<Device> find_device(const void* handle) {
    if (!handle) return nullptr;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& known : t.devices)
        if (known.get() == handle) return known;
    return nullptr;
}

void add_driver(Driver* driver) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Does not check for duplicates; one take_driver removes only the first match.
    t.drivers.push_back(driver);
}

Driver* take_driver(void* handle) {
    if (!handle) return nullptr;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto found = std::find(t.drivers.begin(), t.drivers.end(), handle);
    if (found == t.drivers.end()) return nullptr;
    Driver* driver = *found;
    // The erase happens under the lock, so a second caller with the same handle finds nothing.
    t.drivers.erase(found);
    return driver;
}

}  // namespace kxusb::registry
