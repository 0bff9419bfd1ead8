// SPDX-License-Identifier: MIT
#pragma once

// One started driver (WDU_Init to WDU_Uninit): the connection to the
// simulator, the devices it announced, and two threads. The reader thread
// takes every message off the connection, so reply frames keep flowing
// while a callback runs; the callback thread calls the caller's attach and
// detach callbacks one at a time, so a callback may transfer (and wait for
// the reply) without blocking the reader.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "double_device.h"
#include "sim_link.h"
#include "wdu.h"

namespace kestrel::usb_double {

class Driver {
public:
    Driver(std::shared_ptr<SimLink> link, std::vector<WDU_MATCH_TABLE> tables, const WDU_EVENT_TABLE& events);
    ~Driver();  // stops both threads; no callback runs after it returns
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Asks for the attached devices and waits (briefly) until the simulator
    // has named them all, so that their attach callbacks are queued by the
    // time WDU_Init returns.
    void start();
    // Stopping joins the callback thread, so a callback cannot stop its own driver.
    bool on_callback_thread() const { return caller_.get_id() == std::this_thread::get_id(); }

private:
    struct Event {
        bool attach = true;
        std::shared_ptr<Device> device;
    };

    void read_messages();
    void on_attached(std::uint32_t id, const std::vector<std::uint8_t>& body);
    void on_detached(std::uint32_t id);
    void on_reply(std::uint32_t id, std::vector<std::uint8_t> body);
    bool wanted(const Device& device) const;
    void queue(Event event);
    void run_callbacks();
    void stop();

    std::shared_ptr<SimLink> link_;
    const std::vector<WDU_MATCH_TABLE> tables_;
    const WDU_EVENT_TABLE events_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, std::shared_ptr<Device>> attached_;  // by simulator id
    std::vector<std::shared_ptr<Device>> all_;                    // every handle handed out
    std::deque<Event> pending_;
    bool listed_ = false;
    bool stopping_ = false;

    std::thread reader_;
    std::thread caller_;
};

// Handles the caller holds are checked here before use: a stale or made-up
// pointer gets a status, not a crash. Device handles stay valid from their
// attach until their driver stops.
void register_driver(Driver* driver);
// Unregisters a live driver for stopping; false for anything else, and for a
// driver asked to stop from one of its own callbacks.
bool take_driver(Driver* driver);
std::shared_ptr<Device> find_device(void* handle);

}  // namespace kestrel::usb_double
