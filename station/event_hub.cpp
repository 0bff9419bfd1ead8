// SPDX-License-Identifier: MIT
#include "event_hub.h"

#include <algorithm>

namespace kestrel::station {

namespace {

// A page gets every programmer's state now and then plus the runs; a
// client this far behind is not reading any more.
constexpr std::size_t k_queue_capacity = 1024;

}  // namespace

// Waits up to `quiet` for a message or a close, and a close wins over queued messages. An empty
// string marks a timeout, as distinct from a real message, because every text from
// EventHub::message starts with "event: ".
std::optional<std::string> Subscription::next(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, quiet, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    if (queue_.empty()) return std::string();
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

// A full queue closes the subscription and drops what it held, so the publisher never blocks. For
// example, with capacity 1024 the 1025th unread message ends the client. The state is read again
// under the lock because a close() in between also makes this false.
bool Subscription::offer(const std::string& message) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (queue_.size() >= capacity_) {
            closed_ = true;
            queue_.clear();
        } else {
            queue_.push_back(message);
        }
    }
    changed_.notify_one();
    const std::lock_guard lock(mutex_);
    return !closed_;
}

void Subscription::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // notify_all wakes every thread waiting in next(), and each one returns none.
    changed_.notify_all();
}

std::shared_ptr<Subscription> EventHub::subscribe(const std::vector<std::string>& welcome) {
    // The capacity is raised by the welcome's size, so the welcome alone never fills the queue.
    // The welcome is queued before the subscription joins the list, so it comes ahead of any
    // published event.
    auto subscription = std::make_shared<Subscription>(k_queue_capacity + welcome.size());
    for (const std::string& message : welcome) subscription->offer(message);
    const std::lock_guard lock(mutex_);
    // After EventHub::close, a new subscriber is closed at once.
    if (closed_) subscription->close();
    subscriptions_.push_back(subscription);
    return subscription;
}

void EventHub::publish(const std::string& event, const std::string& data) {
    const std::string text = message(event, data);
    const std::lock_guard lock(mutex_);
    // Offering never blocks, so the lock is held only for the copies.
    std::erase_if(subscriptions_, [&](const std::shared_ptr<Subscription>& subscription) {
        // Returns false for a full or closed queue, so clients that overflowed or whose stream
        // ended are removed here.
        return !subscription->offer(text);
    });
}

void EventHub::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& subscription : subscriptions_) subscription->close();
    subscriptions_.clear();
}

std::size_t EventHub::clients() {
    const std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

std::string EventHub::message(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

}  // namespace kestrel::station
