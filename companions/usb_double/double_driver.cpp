// SPDX-License-Identifier: MIT
#include "double_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace kestrel::usb_double {

namespace {

// Long enough for a simulator on a busy machine to name its devices; a
// simulator that never answers costs a caller no more than this.
constexpr auto k_list_wait = std::chrono::seconds(2);

// One registry serves every driver in the process, and a single mutex guards both sets. devices is
// keyed by a device's address, which is the handle callers hold.
struct Registry {
    std::mutex mutex;
    std::set<Driver*> drivers;
    std::map<void*, std::shared_ptr<Device>> devices;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The pointer is truncated to its low 32 bits, so 0x00007f1234567890 becomes 0x34567890.
std::uint32_t low_bits(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Callers keep device handles as 32-bit numbers, so no two live devices may
// share their low 32 bits. Colliding allocations are held until a free one
// turns up, so the allocator cannot hand the same address back.
std::shared_ptr<Device> new_device(const std::shared_ptr<SimLink>& link, std::uint32_t id,
                                   const kx_usb_device_info& info) {
    // The registry lock is held across every allocation and across the linear scan of live
    // devices. The rejected devices are destroyed only when the function returns, after the
    // winning device has been entered.
    Registry& r = registry();
    std::vector<std::shared_ptr<Device>> rejected;
    std::lock_guard lock(r.mutex);
    for (;;) {
        auto device = std::make_shared<Device>(link, id, info);
        const bool clash = std::any_of(r.devices.begin(), r.devices.end(), [&](const auto& entry) {
            return low_bits(entry.first) == low_bits(device.get());
        });
        if (!clash) {
            r.devices.emplace(device.get(), device);
            return device;
        }
        rejected.push_back(std::move(device));
    }
}

// Called only from the driver's destructor, after its threads are joined. From then on find_device
// returns null for these handles, so their calls get WDU_STATUS_INVALID_PARAMETER.
void forget_devices(const std::vector<std::shared_ptr<Device>>& devices) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& device : devices) r.devices.erase(device.get());
}

}  // namespace

void register_driver(Driver* driver) {
    std::lock_guard lock(registry().mutex);
    registry().drivers.insert(driver);
}

// The check and the erase happen under one lock, so when two threads ask to stop the same driver,
// only one gets true and deletes it.
bool take_driver(Driver* driver) {
    std::lock_guard lock(registry().mutex);
    if (!registry().drivers.contains(driver) || driver->on_callback_thread()) return false;
    registry().drivers.erase(driver);
    return true;
}

// It returns a shared owner, so the device outlives the call even if its driver is destroyed
// meanwhile.
std::shared_ptr<Device> find_device(void* handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.devices.find(handle);
    return found == r.devices.end() ? nullptr : found->second;
}

Driver::Driver(std::shared_ptr<SimLink> link, std::vector<WDU_MATCH_TABLE> tables, const WDU_EVENT_TABLE& events)
    : link_(std::move(link)), tables_(std::move(tables)), events_(events) {}

Driver::~Driver() {
    stop();
    forget_devices(all_);
}

// Without a link no threads start and no devices ever appear, yet the driver still exists. The
// reader starts before KX_USB_LIST is sent so the answer cannot be missed. If the send fails,
// start does not wait.
void Driver::start() {
    if (!link_) return;
    reader_ = std::thread([this] { read_messages(); });
    caller_ = std::thread([this] { run_callbacks(); });
    if (!link_->send(KX_USB_LIST, 0)) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, k_list_wait, [&] { return listed_ || stopping_; });
}

// receive returns false when the simulator closes the connection or when stop shuts it down.
// Messages of unknown type are ignored.
void Driver::read_messages() {
    Message message;
    while (link_->receive(message)) {
        switch (message.type) {
        case KX_USB_ATTACHED: on_attached(message.device, message.body); break;
        case KX_USB_DETACHED: on_detached(message.device); break;
        case KX_USB_IN: on_reply(message.device, std::move(message.body)); break;
        case KX_USB_LIST_DONE: {
            std::lock_guard lock(mutex_);
            listed_ = true;
            changed_.notify_all();
            break;
        }
        default: break;
        }
    }
    // The simulator went away: so did every device it played.
    std::vector<std::uint32_t> ids;
    {
        // Setting listed_ here spares start the full wait. The ids are copied under the lock and
        // detached after it, because on_detached takes mutex_ itself.
        std::lock_guard lock(mutex_);
        listed_ = true;
        changed_.notify_all();
        for (const auto& entry : attached_) ids.push_back(entry.first);
    }
    for (std::uint32_t id : ids) on_detached(id);
}

// With no match tables, no device is wanted.
bool Driver::wanted(const Device& device) const {
    return std::any_of(tables_.begin(), tables_.end(), [&](const WDU_MATCH_TABLE& t) { return device.matches(t); });
}

// A body that is not exactly one kx_usb_device_info is ignored. An unwanted device still gets a
// handle in all_ and in the registry, but it never enters attached_, so its replies and detaches
// are dropped and no callback sees it.
void Driver::on_attached(std::uint32_t id, const std::vector<std::uint8_t>& body) {
    kx_usb_device_info info{};
    if (body.size() != sizeof info) return;
    std::memcpy(&info, body.data(), sizeof info);
    on_detached(id);  // an attach without a detach first replaces the old device
    auto device = new_device(link_, id, info);
    {
        std::lock_guard lock(mutex_);
        all_.push_back(device);
        if (!wanted(*device)) return;
        attached_[id] = device;
    }
    queue(Event{true, std::move(device)});
}

// An unknown id, or a repeated detach, does nothing. The device is marked gone before its event is
// queued, so a transfer made in the detach callback already gets WDU_STATUS_DEVICE_GONE.
void Driver::on_detached(std::uint32_t id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        const auto found = attached_.find(id);
        if (found == attached_.end()) return;
        device = std::move(found->second);
        attached_.erase(found);
    }
    device->mark_gone();
    queue(Event{false, std::move(device)});
}

// Replies for ids not in attached_ are dropped. deliver runs outside mutex_ because the device has
// its own lock.
void Driver::on_reply(std::uint32_t id, std::vector<std::uint8_t> body) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        const auto found = attached_.find(id);
        if (found == attached_.end()) return;
        device = found->second;
    }
    device->deliver(std::move(body));
}

// Once stopping, events are dropped, including the detaches queued by the reader's final sweep.
void Driver::queue(Event event) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.push_back(std::move(event));
    changed_.notify_all();
}

// Callbacks run without mutex_ held, so a callback may transfer while the reader thread takes
// mutex_ to deliver the reply. The event's shared owner keeps the device alive for the whole
// callback. Events still queued at stop are never delivered.
void Driver::run_callbacks() {
    for (;;) {
        Event event;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            event = std::move(pending_.front());
            pending_.pop_front();
        }
        if (event.attach && events_.attach) {
            events_.attach(event.device.get(), event.device->info(), events_.user);
        } else if (!event.attach && events_.detach) {
            events_.detach(event.device.get(), events_.user);
        }
    }
}

// Every device goes first, so that a callback waiting in a read returns at
// once and the callback thread can be joined.
void Driver::stop() {
    // The devices are copied under the lock and marked gone after it, since mark_gone takes each
    // device's own lock. shut_down is what ends the reader's blocked receive, so the join that
    // follows can return.
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
        changed_.notify_all();
        devices = all_;
    }
    for (const auto& device : devices) device->mark_gone();
    if (link_) link_->shut_down();
    if (reader_.joinable()) reader_.join();
    if (caller_.joinable()) caller_.join();
}

}  // namespace kestrel::usb_double
