// SPDX-License-Identifier: MIT
#include "driver.h"

#include <algorithm>
#include <chrono>

#include "device.h"
#include "matching.h"
#include "registry.h"

namespace kxusb {

namespace {

// Without hot-plug support the device list is compared this often.
constexpr auto k_rescan_period = std::chrono::milliseconds(500);
// How long the event thread waits in libusb before it looks at its stop flag
// again; stop also interrupts the wait, so this only bounds a lost wake-up.
constexpr long k_event_wait_us = 200000;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

ConfigPtr read_config(libusb_device* usb) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(usb, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(usb, 0, &config) != LIBUSB_SUCCESS)
        config = nullptr;
    return ConfigPtr(config);
}

}  // namespace

Driver::Driver(std::vector<WDU_MATCH_TABLE> tables, const WDU_EVENT_TABLE* events) : tables_(std::move(tables)) {
    if (events) events_ = *events;
}

Driver::~Driver() { stop(); }

DWORD Driver::start() {
    if (libusb_init(&context_) != LIBUSB_SUCCESS) {
        context_ = nullptr;
        return WDU_STATUS_NO_RESOURCES;
    }
    hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    // Present devices arrive through the same queue: on hot-plug systems as
    // enumerated arrivals now, otherwise from the dispatch thread's first rescan.
    if (hotplug_ &&
        libusb_hotplug_register_callback(
            context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &Driver::on_hotplug, this,
            &hotplug_handle_) != LIBUSB_SUCCESS)
        hotplug_ = false;
    try {
        events_thread_ = std::thread([this] { pump_events(); });
        dispatch_thread_ = std::thread([this] { dispatch(); });
    } catch (...) {
        stop();
        return WDU_STATUS_NO_RESOURCES;
    }
    return WDU_STATUS_SUCCESS;
}

void Driver::stop() {
    if (!context_) return;
    if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplug_handle_);
    stop_threads();
    release_devices();
    libusb_exit(context_);
    context_ = nullptr;
}

void Driver::stop_threads() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_dispatch_ = true;
    }
    queue_changed_.notify_all();
    // A callback in flight finishes first; transfers it makes drive libusb's events themselves.
    if (dispatch_thread_.joinable()) dispatch_thread_.join();
    stop_events_ = true;
    libusb_interrupt_event_handler(context_);
    if (events_thread_.joinable()) events_thread_.join();
}

void Driver::release_devices() {
    for (const auto& device : devices_) {
        device->mark_gone();
        device->retire();
        registry::remove_device(device.get());
    }
    devices_.clear();
    for (const Change& change : changes_) libusb_unref_device(change.usb);
    changes_.clear();
    for (libusb_device* usb : seen_) libusb_unref_device(usb);
    seen_.clear();
}

int LIBUSB_CALL Driver::on_hotplug(libusb_context*, libusb_device* usb, libusb_hotplug_event event, void* self) {
    static_cast<Driver*>(self)->queue(usb, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;  // stay registered
}

void Driver::queue(libusb_device* usb, bool arrived) {
    {
        std::lock_guard lock(queue_mutex_);
        try {
            changes_.push_back({libusb_ref_device(usb), arrived});
        } catch (...) {
            libusb_unref_device(usb);  // out of memory: this change is lost, nothing else
        }
    }
    queue_changed_.notify_one();
}

void Driver::pump_events() {
    while (!stop_events_) {
        timeval wait{0, k_event_wait_us};
        libusb_handle_events_timeout_completed(context_, &wait, nullptr);
    }
}

void Driver::dispatch() {
    auto next_rescan = std::chrono::steady_clock::now();
    for (;;) {
        if (!hotplug_ && std::chrono::steady_clock::now() >= next_rescan) {
            try {
                rescan();
            } catch (...) {
                // Out of memory: the next rescan tries again.
            }
            next_rescan = std::chrono::steady_clock::now() + k_rescan_period;
        }
        Change change{};
        {
            std::unique_lock lock(queue_mutex_);
            const auto work = [this] { return stop_dispatch_ || !changes_.empty(); };
            // With hot-plug, libusb queues every change itself: nothing is due
            // until it does, so the thread sleeps until then.
            if (hotplug_)
                queue_changed_.wait(lock, work);
            else
                queue_changed_.wait_until(lock, next_rescan, work);
            if (stop_dispatch_) return;
            if (changes_.empty()) continue;
            change = changes_.front();
            changes_.pop_front();
        }
        try {
            if (change.arrived)
                arrived(change.usb);
            else
                left(change.usb);
        } catch (...) {
            // Out of memory: this change is lost, the thread and the other devices go on.
        }
        libusb_unref_device(change.usb);
    }
}

void Driver::rescan() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return;
    std::vector<libusb_device*> now(list, list + count);
    for (libusb_device* usb : now)
        if (std::find(seen_.begin(), seen_.end(), usb) == seen_.end()) queue(usb, true);
    for (libusb_device* usb : seen_)
        if (std::find(now.begin(), now.end(), usb) == now.end()) queue(usb, false);
    for (libusb_device* usb : seen_) libusb_unref_device(usb);
    seen_.clear();
    for (libusb_device* usb : now) seen_.push_back(libusb_ref_device(usb));
    libusb_free_device_list(list, 1);
}

std::shared_ptr<Device> Driver::make_registered_device(libusb_device* usb) {
    // Objects whose low address bits collide stay alive until the loop ends,
    // so the allocator has to hand out a different address.
    std::vector<std::shared_ptr<Device>> colliding;
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto device = std::make_shared<Device>(usb);
        if (registry::add_device(device)) return device;
        colliding.push_back(std::move(device));
    }
    return nullptr;
}

void Driver::arrived(libusb_device* usb) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(usb, &descriptor) != LIBUSB_SUCCESS) return;
    const ConfigPtr config = read_config(usb);
    if (!matches_any(tables_, descriptor, config.get())) return;
    std::shared_ptr<Device> device;
    try {
        device = make_registered_device(usb);
        if (!device) return;
        devices_.push_back(device);
    } catch (...) {
        if (device) registry::remove_device(device.get());
        return;
    }
    device->info().fill(descriptor, config.get());
    // A device we cannot open or describe is of no use to the caller.
    if (!device->info().has_active_setting() || device->open() != LIBUSB_SUCCESS) {
        device->mark_gone();
        device->close();
        return;
    }
    const bool take = events_.attach && events_.attach(device.get(), device->info().tree(), events_.user);
    if (!take || device->take_control() != WDU_STATUS_SUCCESS) device->close();
}

void Driver::left(libusb_device* usb) {
    for (const auto& device : devices_) {
        if (device->usb() != usb) continue;
        device->mark_gone();
        if (device->controlled() && events_.detach) events_.detach(device.get(), events_.user);
        device->close();
    }
}

}  // namespace kxusb
