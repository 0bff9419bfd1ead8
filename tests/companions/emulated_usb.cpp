// SPDX-License-Identifier: MIT
#include "emulated_usb.h"

#include <sys/ioctl.h>  // before the usbfs header, whose request numbers need it
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace kestrel::test {

namespace {

// The pointer fields of a submitted URB are resolved into umockdev's own
// copies; those copies go back to the caller when the URB is reaped.
struct Urb {
    UMockdevIoctlData* data;  // one reference held
    usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Device, configuration, one interface with a bulk OUT and a bulk IN endpoint of 512 bytes.
std::vector<std::uint8_t> descriptors(const EmulatedDeviceSpec& spec) {
    auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(spec.vendor), hi(spec.vendor), lo(spec.product), hi(spec.product),
            lo(spec.release), hi(spec.release), 1, 2, 3, 1,
            9, 2, 32, 0, 1, 1, 0, 0x80, 50,
            9, 4, spec.interface_number, 0, 2, 0xFF, 0, 0, 0,
            7, 5, 0x02, 0x02, 0x00, 0x02, 0,
            7, 5, 0x81, 0x02, 0x00, 0x02, 0};
}

std::string node_of(int number) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", number);
    return node;
}

std::string syspath_of(int number) { return "/sys/devices/usb" + std::to_string(number); }

}  // namespace

struct EmulatedUsb::Bed {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    ~Bed() { g_object_unref(testbed); }
};

// usbfs as one device answers it. Runs on umockdev's thread.
class EmulatedUsb::Device {
public:
    Device() : handler_(umockdev_ioctl_base_new()) {
        g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&Device::on_ioctl), this);
    }
    ~Device() {
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
        for (auto* list : {&waiting_, &done_, &discarded_})
            for (const Urb& urb : *list) umockdev_ioctl_data_unref(urb.data);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    UMockdevIoctlBase* handler() const { return handler_; }
    std::vector<std::vector<std::uint8_t>> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Device*>(self)->handle(client) ? TRUE : FALSE;
    }

    bool handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex_);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            *reinterpret_cast<std::uint32_t*>(caps->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                             USBDEVFS_CAP_BULK_CONTINUATION |
                                                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            umockdev_ioctl_data_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_GETDRIVER:
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        case USBDEVFS_SUBMITURB: return submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
        case USBDEVFS_DISCARDURB: return discard(client, arg);
        default: return false;
        }
    }

    bool submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        Urb urb{umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr)};
        usbdevfs_urb* fields = urb.fields();
        if (fields->type != USBDEVFS_URB_TYPE_BULK || fields->buffer_length < 0) {
            umockdev_ioctl_data_unref(urb.data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        }
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                                fields->buffer_length, nullptr);
        umockdev_ioctl_data_unref(buffer);  // the URB keeps its own reference
        if (fields->endpoint & 0x80) {
            waiting_.push_back(urb);
        } else {
            const auto* bytes = static_cast<const std::uint8_t*>(fields->buffer);
            received_.emplace_back(bytes, bytes + fields->buffer_length);
            answers_.emplace_back(received_.back().rbegin(), received_.back().rend());
            fields->actual_length = fields->buffer_length;
            fields->status = 0;
            done_.push_back(urb);
        }
        answer_waiting_reads();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    void answer_waiting_reads() {
        while (!waiting_.empty() && !answers_.empty()) {
            Urb urb = waiting_.front();
            waiting_.pop_front();
            const std::vector<std::uint8_t> answer = std::move(answers_.front());
            answers_.pop_front();
            usbdevfs_urb* fields = urb.fields();
            const int length = std::min<int>(fields->buffer_length, static_cast<int>(answer.size()));
            std::copy(answer.begin(), answer.begin() + length, static_cast<std::uint8_t*>(fields->buffer));
            fields->actual_length = length;
            fields->status = 0;
            done_.push_back(urb);
        }
    }

    bool reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::deque<Urb>* from = !discarded_.empty() ? &discarded_ : !done_.empty() ? &done_ : nullptr;
        if (!from) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        Urb urb = from->front();
        from->pop_front();
        if (from == &discarded_) urb.fields()->status = -ENOENT;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
        umockdev_ioctl_data_unref(slot);
        umockdev_ioctl_data_unref(urb.data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    bool discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->data->client_addr != address) continue;
            discarded_.push_back(*it);
            waiting_.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }

    UMockdevIoctlBase* handler_;
    mutable std::mutex mutex_;
    std::deque<Urb> waiting_;    // IN URBs without an answer yet
    std::deque<Urb> done_;       // finished, to be reaped
    std::deque<Urb> discarded_;  // cancelled by the caller, to be reaped
    std::deque<std::vector<std::uint8_t>> answers_;
    std::vector<std::vector<std::uint8_t>> received_;
};

EmulatedUsb::EmulatedUsb() : bed_(std::make_unique<Bed>()) {}

EmulatedUsb::~EmulatedUsb() {
    for (const auto& [number, device] : devices_)
        umockdev_testbed_detach_ioctl(bed_->testbed, node_of(number).c_str(), nullptr);
    devices_.clear();
    bed_.reset();
}

// umockdev's own check only answers true once a test bed exists.
bool EmulatedUsb::available() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

void EmulatedUsb::plug(const EmulatedDeviceSpec& spec) {
    auto device = std::make_unique<Device>();
    const std::string node = node_of(spec.number);
    // The handler comes first: the device must answer as soon as its arrival is announced.
    if (!umockdev_testbed_attach_ioctl(bed_->testbed, node.c_str(), device->handler(), nullptr))
        throw std::runtime_error("umockdev cannot emulate " + node);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "E: BUSNUM=001\nE: DEVNUM=%03d\nA: busnum=1\\n\nA: devnum=%d\\n\n",
                  spec.number, spec.number);
    const std::string entry = "P: /devices/usb" + std::to_string(spec.number) + "\nN: " + node.substr(5) +
                              "\nE: SUBSYSTEM=usb\nE: DEVNAME=" + node + "\nE: DEVTYPE=usb_device\n" + numbers +
                              "A: bConfigurationValue=1\\n\nA: speed=480\\n\nH: descriptors=" +
                              hex(descriptors(spec)) + "\n";
    if (!umockdev_testbed_add_from_string(bed_->testbed, entry.c_str(), nullptr))
        throw std::runtime_error("umockdev refused the device entry");
    devices_[spec.number] = std::move(device);
}

void EmulatedUsb::unplug(int number) {
    umockdev_testbed_uevent(bed_->testbed, syspath_of(number).c_str(), "remove");
}

std::vector<std::vector<std::uint8_t>> EmulatedUsb::received(int number) const {
    const auto found = devices_.find(number);
    return found == devices_.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second->received();
}

}  // namespace kestrel::test
