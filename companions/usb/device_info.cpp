// SPDX-License-Identifier: MIT
#include "device_info.h"

#include <algorithm>

namespace kxusb {

namespace {

// The brace list fills the members by position, so it has to follow the member order of
// WDU_DEVICE_DESCRIPTOR. The same holds for the three copiers below it.
WDU_DEVICE_DESCRIPTOR device_descriptor(const libusb_device_descriptor& d) {
    return {d.bLength,         d.bDescriptorType, d.bcdUSB,       d.bDeviceClass, d.bDeviceSubClass,
            d.bDeviceProtocol, d.bMaxPacketSize0, d.idVendor,     d.idProduct,    d.bcdDevice,
            d.iManufacturer,   d.iProduct,        d.iSerialNumber, d.bNumConfigurations};
}

WDU_CONFIGURATION_DESCRIPTOR configuration_descriptor(const libusb_config_descriptor& c) {
    return {c.bLength,           c.bDescriptorType, c.wTotalLength, c.bNumInterfaces,
            c.bConfigurationValue, c.iConfiguration,  c.bmAttributes, c.MaxPower};
}

WDU_INTERFACE_DESCRIPTOR interface_descriptor(const libusb_interface_descriptor& s) {
    return {s.bLength,        s.bDescriptorType,    s.bInterfaceNumber,   s.bAlternateSetting, s.bNumEndpoints,
            s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol, s.iInterface};
}

WDU_ENDPOINT_DESCRIPTOR endpoint_descriptor(const libusb_endpoint_descriptor& e) {
    return {e.bLength, e.bDescriptorType, e.bEndpointAddress, e.bmAttributes, e.wMaxPacketSize, e.bInterval};
}

WDU_PIPE_INFO pipe_info(const libusb_endpoint_descriptor& e) {
    // Bit 7 of the address gives the direction, so 0x81 becomes k_pipe_in and 0x01 becomes
    // k_pipe_out. The pipe number keeps the whole address, so these two stay separate pipes. The
    // type is the low two bits of bmAttributes: 0x02 gives 2, which is bulk.
    const DWORD direction = (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? k_pipe_in : k_pipe_out;
    return {e.bEndpointAddress, e.wMaxPacketSize, static_cast<DWORD>(e.bmAttributes & 0x03u), direction,
            e.bInterval};
}

}  // namespace

void DeviceInfo::fill(const libusb_device_descriptor& device, const libusb_config_descriptor* config) {
    device_.Descriptor = device_descriptor(device);
    // Pipe 0 is filled even when config is null, so every tree carries the control endpoint with
    // the device's packet size.
    device_.Pipe0 = {0, device.bMaxPacketSize0, LIBUSB_TRANSFER_TYPE_CONTROL, k_pipe_both, 0};
    // Without a configuration, pConfigs, pActiveConfig and every pActiveInterface entry keep their
    // earlier values. On a new object these are null, so has_active_setting answers false.
    if (!config) return;
    config_.Descriptor = configuration_descriptor(*config);
    fill_interfaces(*config);
    config_.dwNumInterfaces = static_cast<DWORD>(interfaces_.size());
    // Taken only after fill_interfaces has finished resizing, so the address stays valid.
    config_.pInterfaces = interfaces_.empty() ? nullptr : interfaces_.data();
    device_.pConfigs = &config_;
    device_.pActiveConfig = &config_;
    // Caps the count at WDU_MAX_INTERFACES. With 32 interfaces, only entries 0 to 29 are set; the
    // rest stay as they were.
    const std::size_t active = std::min<std::size_t>(interfaces_.size(), WDU_MAX_INTERFACES);
    for (std::size_t i = 0; i < active; ++i) device_.pActiveInterface[i] = &interfaces_[i];
}

void DeviceInfo::fill_interfaces(const libusb_config_descriptor& config) {
    // Sized before any pointer is taken, so no vector moves afterwards.
    std::size_t setting_count = 0;
    // A negative num_altsetting counts as 0, the same way the resize on each interface counts it.
    // This keeps exactly one Setting in endpoints_ for each alternate setting walked.
    for (int i = 0; i < config.bNumInterfaces; ++i) setting_count += std::max(config.interface[i].num_altsetting, 0);
    interfaces_.resize(config.bNumInterfaces);
    settings_.resize(config.bNumInterfaces);
    // Only the outer vectors are sized here. Each Setting's own vectors grow by push_back, but
    // their data is read only after that setting's endpoint loop ends.
    endpoints_.resize(setting_count);

    std::size_t next = 0;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        std::vector<WDU_ALTERNATE_SETTING>& settings = settings_[i];
        settings.resize(std::max(interface.num_altsetting, 0));
        for (std::size_t a = 0; a < settings.size(); ++a) {
            const libusb_interface_descriptor& source = interface.altsetting[a];
            // next runs across all interfaces. For example, interface 0 with two settings takes
            // slots 0 and 1, and interface 1 with one setting takes slot 2.
            Setting& storage = endpoints_[next++];
            for (int e = 0; e < source.bNumEndpoints; ++e) {
                storage.endpoints.push_back(endpoint_descriptor(source.endpoint[e]));
                storage.pipes.push_back(pipe_info(source.endpoint[e]));
            }
            settings[a].Descriptor = interface_descriptor(source);
            settings[a].pEndpointDescriptors = storage.endpoints.empty() ? nullptr : storage.endpoints.data();
            settings[a].pPipes = storage.pipes.empty() ? nullptr : storage.pipes.data();
        }
        interfaces_[i].pAlternateSettings = settings.empty() ? nullptr : settings.data();
        interfaces_[i].dwNumAltSettings = static_cast<DWORD>(settings.size());
        // The first alternate setting becomes the active one, or null when the interface has none.
        interfaces_[i].pActiveAltSetting = interfaces_[i].pAlternateSettings;
    }
}

}  // namespace kxusb
