// SPDX-License-Identifier: MIT
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wdu.h"

namespace kxusb {

class Device;

// One WDU_Init: a libusb context, the caller's match tables and callbacks,
// and two threads of its own. libusb reports arrivals and departures on the
// event thread, inside its event handling, where a blocking transfer cannot
// run; so they are queued there and the dispatch thread calls the caller's
// callbacks, which may then use the device freely.
class Driver {
public:
    Driver(std::vector<WDU_MATCH_TABLE> tables, const WDU_EVENT_TABLE* events);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // A status; on failure nothing keeps running.
    DWORD start();
    // Returns once no callback runs and no thread of ours is left.
    void stop();
    bool on_dispatch_thread() const { return std::this_thread::get_id() == dispatch_thread_.get_id(); }

private:
    struct Change {
        libusb_device* usb;  // one reference held while queued
        bool arrived;
    };

    static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* usb, libusb_hotplug_event event, void* self);
    void queue(libusb_device* usb, bool arrived);
    void pump_events();
    void dispatch();
    void rescan();
    void arrived(libusb_device* usb);
    void left(libusb_device* usb);
    std::shared_ptr<Device> make_registered_device(libusb_device* usb);
    void stop_threads();
    void release_devices();

    std::vector<WDU_MATCH_TABLE> tables_;
    WDU_EVENT_TABLE events_{};
    libusb_context* context_ = nullptr;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplug_handle_{};
    std::thread events_thread_;
    std::thread dispatch_thread_;
    std::atomic<bool> stop_events_{false};

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<Change> changes_;
    bool stop_dispatch_ = false;

    // Dispatch thread only (and stop, after it ended).
    std::vector<std::shared_ptr<Device>> devices_;
    std::vector<libusb_device*> seen_;  // what the last rescan found, referenced
};

}  // namespace kxusb
