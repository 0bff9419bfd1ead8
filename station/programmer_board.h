// SPDX-License-Identifier: MIT
#pragma once

// The station's programmers and what each is doing now, kept from its
// workers' events; every change goes out as a `programmer` event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "event_hub.h"

namespace kestrel::station {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// The results a programmer's and a job's counts keep.
inline const char* const k_result_names[] = {"PASS", "FAIL", "ERROR", "TIMEOUT", "LOST", "INTERRUPTED"};
Json empty_counts();

struct ProgrammerState {
    std::string id;  // "p1", ...: the API's name for it
    std::string port;
    std::string name;
    std::string address;
    std::string state = "idle";  // idle, running, stopping, offline
    std::optional<std::string> stage;
    SteadyClock::time_point run_since{};  // when the run under way began
    std::optional<std::string> job;
    Json last;  // null until a run has ended
    Json counts = empty_counts();
    std::uint64_t screen_version = 0;
    std::string screen_png;
};

class ProgrammerBoard {
public:
    explicit ProgrammerBoard(EventHub& hub) : hub_(hub) {}

    // Adds a programmer unless its port is there already; its id either way.
    std::string add(const std::string& port, const std::string& name = {}, const std::string& address = {});
    // Names a configured programmer that discovery found under its port, address or name.
    void identify(const std::string& port, const std::string& name, const std::string& address);
    std::vector<std::string> ids();
    bool has(const std::string& id);

    std::optional<Json> json(const std::string& id);
    Json all_json();
    std::optional<ProgrammerState> state(const std::string& id);
    std::optional<std::string> screen(const std::string& id);

    // Changes one programmer under the board's lock and publishes it.
    void update(const std::string& id, const std::function<void(ProgrammerState&)>& change);
    // A programmer is up when it answered last time it was asked.
    std::size_t up_count();

    // Held while a process talks to the programmer, so that a screen read and
    // a job's worker never reach it at the same time.
    std::mutex& device(const std::string& id);

private:
    static Json to_json(const ProgrammerState& state);
    ProgrammerState* find(const std::string& id);

    EventHub& hub_;
    std::mutex mutex_;
    std::vector<ProgrammerState> programmers_;
    std::map<std::string, std::unique_ptr<std::mutex>> devices_;
};

}  // namespace kestrel::station
