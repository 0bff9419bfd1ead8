// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kestrel::link::ports {

// What carries a connection: fixed by the number of the port it was opened on.
enum class Medium : std::uint8_t {
    parallel = 0,
    pci_parallel = 1,
    wayfinder_usb = 2,
    serial = 3,
    ethernet = 4,
    kestrel_usb = 5,
};

}  // namespace kestrel::link::ports
