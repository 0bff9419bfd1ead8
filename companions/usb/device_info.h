// SPDX-License-Identifier: MIT
#pragma once

#include <libusb.h>

#include <vector>

#include "wdu.h"

namespace kxusb {

// Our values for WDU_PIPE_INFO.direction.
inline constexpr DWORD k_pipe_in = 1;
inline constexpr DWORD k_pipe_out = 2;
inline constexpr DWORD k_pipe_both = 3;

// The WDU_DEVICE tree of one device. It owns every array its pointers reach,
// so it is filled once and never copied or moved; the tree stays valid for
// the life of the object.
class DeviceInfo {
public:
    DeviceInfo() = default;
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

    // config may be null (a device whose configuration could not be read):
    // the tree then has the device descriptor and no interfaces.
    void fill(const libusb_device_descriptor& device, const libusb_config_descriptor* config);
    WDU_DEVICE* tree() { return &device_; }
    // A caller may follow pActiveInterface[0]->pActiveAltSetting without a check, so only
    // trees where that path exists are handed out.
    bool has_active_setting() const {
        return device_.pActiveInterface[0] && device_.pActiveInterface[0]->pActiveAltSetting;
    }

private:
    struct Setting {
        std::vector<WDU_ENDPOINT_DESCRIPTOR> endpoints;
        std::vector<WDU_PIPE_INFO> pipes;
    };

    void fill_interfaces(const libusb_config_descriptor& config);

    WDU_DEVICE device_{};
    WDU_CONFIGURATION config_{};
    std::vector<WDU_INTERFACE> interfaces_;
    std::vector<std::vector<WDU_ALTERNATE_SETTING>> settings_;  // per interface
    std::vector<Setting> endpoints_;                            // one per alternate setting, in order
};

}  // namespace kxusb
