// SPDX-License-Identifier: MIT
#include "programmer_board.h"

namespace kestrel::station {

// One key per name in k_result_names, each 0; on_run_ended raises only keys that are already
// present.
Json empty_counts() {
    Json counts = Json::object();
    for (const char* name : k_result_names) counts[name] = 0;
    return counts;
}

// A port already on the board, or a non-empty address already known, returns that programmer's id
// and only fills its empty name and address, with nothing published. New ids are "p" plus the new
// size, so the third programmer added is p3.
std::string ProgrammerBoard::add(const std::string& port, const std::string& name, const std::string& address) {
    std::string id;
    {
        const std::lock_guard lock(mutex_);
        for (ProgrammerState& known : programmers_)
            if (known.port == port || (!address.empty() && known.address == address)) {
                if (known.name.empty()) known.name = name;
                if (known.address.empty()) known.address = address;
                return known.id;
            }
        ProgrammerState state;
        state.id = id = "p" + std::to_string(programmers_.size() + 1);
        state.port = port;
        state.name = name;
        state.address = address;
        programmers_.push_back(state);
        // Each programmer gets its own device mutex, held by unique_ptr so the reference device()
        // returns stays valid as the map grows.
        devices_[id] = std::make_unique<std::mutex>();
    }
    // The empty change only publishes the new programmer, outside the board lock.
    update(id, [](ProgrammerState&) {});
    return id;
}

// Matches a programmer whose port equals the given port, address or name, and fills only empty
// fields. update runs for every id, so every programmer is published even when none matches.
void ProgrammerBoard::identify(const std::string& port, const std::string& name, const std::string& address) {
    for (const std::string& id : ids())
        update(id, [&](ProgrammerState& state) {
            if (state.port != port && state.port != address && state.port != name) return;
            if (state.name.empty()) state.name = name;
            if (state.address.empty()) state.address = address;
        });
}

std::vector<std::string> ProgrammerBoard::ids() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const ProgrammerState& state : programmers_) ids.push_back(state.id);
    return ids;
}

bool ProgrammerBoard::has(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return find(id) != nullptr;
}

std::optional<Json> ProgrammerBoard::json(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const ProgrammerState* state = find(id);
    if (!state) return std::nullopt;
    return to_json(*state);
}

Json ProgrammerBoard::all_json() {
    const std::lock_guard lock(mutex_);
    Json all = Json::array();
    for (const ProgrammerState& state : programmers_) all.push_back(to_json(state));
    return all;
}

std::optional<ProgrammerState> ProgrammerBoard::state(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const ProgrammerState* state = find(id);
    if (!state) return std::nullopt;
    return *state;
}

std::optional<std::string> ProgrammerBoard::screen(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const ProgrammerState* state = find(id);
    if (!state || state->screen_png.empty()) return std::nullopt;
    return state->screen_png;
}

// An unknown id is ignored with nothing published; otherwise the change runs under the board lock
// and the resulting JSON is published after the lock is released.
void ProgrammerBoard::update(const std::string& id, const std::function<void(ProgrammerState&)>& change) {
    std::string data;
    {
        const std::lock_guard lock(mutex_);
        ProgrammerState* state = find(id);
        if (!state) return;
        change(*state);
        data = to_json(*state).dump();
    }
    hub_.publish("programmer", data);
}

std::size_t ProgrammerBoard::up_count() {
    const std::lock_guard lock(mutex_);
    std::size_t up = 0;
    for (const ProgrammerState& state : programmers_) up += state.state != "offline";
    return up;
}

// Throws std::out_of_range for an unknown id; the returned mutex lives as long as the board.
std::mutex& ProgrammerBoard::device(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return *devices_.at(id);
}

Json ProgrammerBoard::to_json(const ProgrammerState& state) {
    Json elapsed = nullptr;
    // elapsed_s is a number only while a stage is shown, counted from run_since on the steady
    // clock; otherwise it is null.
    if (state.stage) elapsed = std::chrono::duration<double>(SteadyClock::now() - state.run_since).count();
    return {{"id", state.id},
            {"port", state.port},
            {"name", state.name},
            {"address", state.address},
            {"state", state.state},
            {"stage", state.stage ? Json(*state.stage) : Json(nullptr)},
            {"elapsed_s", elapsed},
            {"job", state.job ? Json(*state.job) : Json(nullptr)},
            {"last", state.last},
            {"counts", state.counts},
            {"screen_version", state.screen_version}};
}

// A linear search by id; callers hold mutex_.
ProgrammerState* ProgrammerBoard::find(const std::string& id) {
    for (ProgrammerState& state : programmers_)
        if (state.id == id) return &state;
    return nullptr;
}

}  // namespace kestrel::station
