// SPDX-License-Identifier: MIT
#pragma once

// USB devices that exist only inside this process, for code that finds and
// drives them through libusb: umockdev's test bed provides their sysfs
// entries, hot-plug events and device nodes, and answers their usbfs calls.
// Each device has bulk pipes 0x02 OUT and 0x81 IN on interface 0 and
// answers every block written to it with the same bytes in reverse order.
// Only works in a process started under umockdev's preload library.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::test {

struct EmulatedDeviceSpec {
    int number;  // device number on bus 1 (2..99), also names its sysfs entry
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t release;  // bcdDevice
    std::uint8_t interface_number = 0;
};

class EmulatedUsb {
public:
    EmulatedUsb();
    ~EmulatedUsb();
    EmulatedUsb(const EmulatedUsb&) = delete;
    EmulatedUsb& operator=(const EmulatedUsb&) = delete;

    // Makes the device present; a running hot-plug listener hears of it.
    void plug(const EmulatedDeviceSpec& spec);
    // Announces that the device left.
    void unplug(int number);
    // The blocks the device received on its OUT pipe, in order.
    std::vector<std::vector<std::uint8_t>> received(int number) const;

    static bool available();

    class Device;

private:
    struct Bed;
    std::unique_ptr<Bed> bed_;
    std::map<int, std::unique_ptr<Device>> devices_;
};

}  // namespace kestrel::test
