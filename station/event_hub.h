// SPDX-License-Identifier: MIT
#pragma once

// Server-sent events to any number of clients. Publishing never waits for a
// client: each has a bounded queue, and a client that lets its queue fill
// (it stopped reading) is dropped, so one stalled browser never holds up the
// others or the workers whose events are published.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::station {

class Subscription {
public:
    explicit Subscription(std::size_t capacity) : capacity_(capacity) {}

    // The next message's text ("event: ...\ndata: ...\n\n"), an empty text
    // when `quiet` passed without one (time for a keep-alive comment), none
    // once the client was dropped or the hub closed.
    std::optional<std::string> next(std::chrono::milliseconds quiet);

    // False (and the client dropped) when its queue is full.
    bool offer(const std::string& message);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t capacity_;
    bool closed_ = false;
};

class EventHub {
public:
    // A new client; `welcome` messages are queued first (the current state).
    std::shared_ptr<Subscription> subscribe(const std::vector<std::string>& welcome);
    void publish(const std::string& event, const std::string& data);
    // Ends every client's stream (the station is stopping).
    void close();
    std::size_t clients();

    // "event: NAME\ndata: DATA\n\n"; DATA holds no line break (it is compact JSON).
    static std::string message(const std::string& event, const std::string& data);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    bool closed_ = false;
};

}  // namespace kestrel::station
