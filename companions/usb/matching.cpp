// SPDX-License-Identifier: MIT
#include "matching.h"

namespace kxusb {

namespace {

// 0 is a wildcard: fits(0, 0x1234) is true, fits(0x1234, 0x1235) is false.
bool fits(unsigned wanted, unsigned actual) { return wanted == 0 || wanted == actual; }

bool fits_device(const WDU_MATCH_TABLE& table, const libusb_device_descriptor& device) {
    return fits(table.wVendorId, device.idVendor) && fits(table.wProductId, device.idProduct) &&
           fits(table.bDeviceClass, device.bDeviceClass) && fits(table.bDeviceSubClass, device.bDeviceSubClass);
}

bool fits_setting(const WDU_MATCH_TABLE& table, const libusb_interface_descriptor& setting) {
    return fits(table.bInterfaceClass, setting.bInterfaceClass) &&
           fits(table.bInterfaceSubClass, setting.bInterfaceSubClass) &&
           fits(table.bInterfaceProtocol, setting.bInterfaceProtocol);
}

bool fits_interfaces(const WDU_MATCH_TABLE& table, const libusb_config_descriptor* config) {
    // An entry with all three interface fields 0 passes even a null configuration, so device-only
    // entries still match devices whose configuration could not be read.
    if (table.bInterfaceClass == 0 && table.bInterfaceSubClass == 0 && table.bInterfaceProtocol == 0) return true;
    if (!config) return false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        // One alternate setting must fit all three fields at once. Class from one setting and
        // protocol from another does not count.
        for (int a = 0; a < interface.num_altsetting; ++a)
            if (fits_setting(table, interface.altsetting[a])) return true;
    }
    return false;
}

}  // namespace

bool matches_any(const std::vector<WDU_MATCH_TABLE>& tables, const libusb_device_descriptor& device,
                 const libusb_config_descriptor* config) {
    // The first entry that fits decides; an empty table vector matches no device.
    for (const WDU_MATCH_TABLE& table : tables)
        if (fits_device(table, device) && fits_interfaces(table, config)) return true;
    return false;
}

}  // namespace kxusb
