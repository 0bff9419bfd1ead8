// SPDX-License-Identifier: MIT
#include "soak_workload.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "KestrelControlSDK.h"
#include "device/blob_protocol.h"
#include "link/link_protocol.h"
#include "simulator.h"
#include "transport/ethernet_transport.h"
#include "udp_relay.h"

namespace kestrel::soak {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The longest reply wait a request of each kind of call may carry.
constexpr std::uint32_t k_word_time_out_ms = link::k_default_send_time_out_ms + link::k_exchange_allowance_ms;
// The reply wait allowed for the calls that move blobs: property reads and writes, and the error
// queries.
constexpr std::uint32_t k_blob_time_out_ms =
    device::blob::k_last_chunk_time_out_per_block_ms + link::k_exchange_allowance_ms;

// The fixed margin and the percentage margin that call_budget_ms adds on top of the worst case.
constexpr std::uint64_t k_slack_ms = 3000;
constexpr std::uint64_t k_slack_percent = 25;

constexpr int k_contact_lost = -9;
// The simulator is given this many internal images, and image_count treats any other nonzero count
// as wrong.
constexpr int k_stored_images = 2;
constexpr std::size_t k_property_bytes = 10 * 1024;
constexpr int k_status_polls = 5;

// Dynamic data regions: lengths on both sides of the one-byte count.
struct Region {
    std::uint32_t address;
    std::uint16_t length;
};
constexpr Region k_regions[] = {{0x00002000, 64}, {0x00003000, 255}, {0x00004000, 256}, {0x00005000, 1024}};
constexpr const char* k_properties[] = {"soak_a", "soak_b", "soak_c"};
constexpr const char* k_category = "soak";

// What a location may hold now: the last value written with success, and
// every value a failed write since may or may not have stored.
template <typename Value>
class Possible {
public:
    // Starts with the location's known first content: a region full of 0xFF bytes, or an empty
    // property.
    explicit Possible(Value initial) : values_{std::move(initial)} {}
    // A success narrows the set to the value just written. A failure adds the value, because the
    // write may have stored it. So A followed by a failed B gives {A, B}, and a successful C then
    // gives {C}.
    void written(const Value& value, bool succeeded) {
        if (succeeded) values_.clear();
        values_.push_back(value);
    }
    bool holds(const Value& value) const { return std::find(values_.begin(), values_.end(), value) != values_.end(); }

private:
    std::vector<Value> values_;
};

class Soak {
public:
    // Builds one simulated programmer with a seed-named identity and k_stored_images images. Loss
    // is given to the simulator only when the driver asked for it.
    explicit Soak(const WorkloadSettings& settings)
        : settings_(settings), draws_(settings.seed), relay_(relay_settings(settings)) {
        sim::ProgrammerConfig config;
        config.ip = settings.programmer_ip;
        config.identity.name = "Soak" + std::to_string(settings.seed);
        config.identity.firmware_version = "4.10";
        for (int i = 0; i < k_stored_images; ++i)
            config.device.internal_images.push_back(sim::StoredImage{"Soak image " + std::to_string(i + 1)});
        // id_ picks this programmer out for its faults, state and counters.
        id_ = sim_.add_programmer(config);
        if (settings.simulator_loss_percent > 0) {
            sim::Faults faults;
            faults.loss_percent = settings.simulator_loss_percent;
            faults.loss_seed = settings.seed;
            sim_.set_faults(id_, faults);
        }
        // The model of each region starts as erased bytes, matching the initial set that Possible
        // checks reads against.
        for (const Region& region : k_regions) memory_.emplace(region.address, Bytes(region.length, 0xFF));
        for (const char* name : k_properties) properties_.emplace(name, std::string());
    }

    // With seconds nonzero, the time limit decides; otherwise the call count does. A round can add
    // several calls, so the count may pass settings_.calls.
    Tally run() {
        const auto end = Clock::now() + std::chrono::seconds(settings_.seconds);
        while (settings_.seconds > 0 ? Clock::now() < end : tally_.calls < settings_.calls) one_round();
        // Every link is closed before the counters are read.
        disconnectFromAllKestrels();
        const sim::Counters counters = sim_.counters(id_);
        tally_.run_again = counters.blocks_run_again;
        tally_.answered_again = counters.duplicates_answered;
        tally_.simulator_lost = counters.datagrams_lost;
        tally_.requests = relay_.requests_seen();
        tally_.relay_duplicated = relay_.counts().duplicated;
        tally_.relay_held = relay_.counts().held_back;
        return tally_;
    }

private:
    static RelaySettings relay_settings(const WorkloadSettings& settings) {
        RelaySettings relay;
        relay.front_ip = settings.host_side_ip;
        relay.back_ip = settings.programmer_ip;
        // Gives the relay a seed different from the workload's: seed 1 gives 7920.
        relay.seed = settings.seed * 7919u + 1;
        return relay;
    }

    // Runs one export, checks its time against the budget of the requests it made.
    template <typename Call>
    auto timed(const char* name, std::uint32_t time_out_ms, Call call) {
        // The relay counts how many requests this call sent, and the budget grows with that
        // number.
        const std::uint64_t requests_before = relay_.requests_seen();
        const auto start = Clock::now();
        auto result = call();
        const auto elapsed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        const std::uint64_t requests = relay_.requests_seen() - requests_before;
        const std::uint64_t budget = call_budget_ms(requests, time_out_ms);
        tally_.note_time(name, elapsed, budget);
        // Each overrun is counted and also described in a note.
        if (elapsed > budget) {
            ++tally_.overruns;
            tally_.notes.push_back(std::string(name) + " took " + std::to_string(elapsed) + " ms for " +
                                   std::to_string(requests) + " requests, budget " + std::to_string(budget) + " ms");
        }
        return result;
    }

    // Counts a call's outcome; a failure leaves the link to be made again.
    void judge(bool succeeded) {
        ++tally_.calls;
        if (succeeded) {
            ++tally_.successes;
            return;
        }
        // Error number 1 is the failing call's error code. A failure always drops the link, and
        // the next round connects again.
        const int code = timed("getErrorCode", k_blob_time_out_ms, [&] { return getErrorCode(handle_, 1); });
        ++tally_.failures[code];
        reconnect();
    }

    // The programmer's error queue stays empty, so any error counted is the
    // library's own: the last call failed. (Asking for error 1 would not do:
    // with nothing queued it reports that no such error exists.)
    bool no_errors() {
        return timed("getNumberOfErrors", k_blob_time_out_ms, [&] { return getNumberOfErrors(handle_); }) == 0;
    }

    void wrong(const std::string& what) {
        ++tally_.wrong;
        tally_.notes.push_back(what);
    }

    void reconnect() {
        // A handle of 0 means there is no link, so there is nothing to disconnect.
        if (handle_ != 0) timed("disconnect", k_word_time_out_ms, [&] { return disconnect_from_kestrelarcion(handle_); });
        handle_ = 0;
    }

    bool connected() {
        if (handle_ != 0) return true;
        // Connects to the relay's front address, not to the programmer itself. A handle of 0 means
        // the connect failed.
        handle_ = timed("connect", k_word_time_out_ms, [&] { return connectToKestrel(settings_.host_side_ip.c_str()); });
        ++tally_.calls;
        if (handle_ != 0) {
            ++tally_.successes;
            return true;
        }
        // A failed connect counts as a call. With no handle yet, its error code is asked for with
        // handle 0.
        ++tally_.failures[getErrorCode(0, 1)];
        return false;
    }

    void one_round() {
        if (!connected()) return;
        // Each of the five kinds of call is equally likely.
        switch (std::uniform_int_distribution<int>(0, 4)(draws_)) {
            case 0: firmware_version(); break;
            case 1: image_count(); break;
            case 2: execution(); break;
            case 3: dynamic_data(); break;
            default: property(); break;
        }
    }

    void firmware_version() {
        const std::string version = timed("getFirmwareVersion", k_word_time_out_ms, [&] {
            const char* text = getFirmwareVersion(handle_);
            return std::string(text ? text : "");
        });
        // An empty string is the failure value. Any other text that is not the configured "4.10"
        // is a wrong success.
        if (!version.empty() && version != "4.10") wrong("firmware version \"" + version + "\"");
        judge(!version.empty());
    }

    void image_count() {
        const int count = timed("countKestrelImages", k_word_time_out_ms, [&] { return countKestrelImages(handle_); });
        // 0 is the failure value. Any other count besides k_stored_images is wrong.
        if (count != 0 && count != k_stored_images) wrong("image count " + std::to_string(count));
        judge(count != 0);
    }

    bool programmer_running() {
        bool running = false;
        // Reads the simulator's own state, so the library's answer can be checked against it.
        sim_.with_state(id_, [&](sim::ProgrammerState& state) { running = state.device.running; });
        return running;
    }

    void execution() {
        const bool started = timed("startImageExecution", k_word_time_out_ms, [&] { return startImageExecution(handle_, 1); });
        judge(started);
        for (int poll = 0; started && poll < k_status_polls; ++poll) {
            const int finished =
                timed("checkKestrelExecutionStatus", k_word_time_out_ms, [&] { return checkKestrelExecutionStatus(handle_); });
            // 0 is both "still running" and the failure value: the errors tell them apart.
            const bool busy = finished == 0 && no_errors();
            // The status is only compared with the programmer's when it is known: finished (1), or
            // 0 with an empty error queue.
            if ((finished == 1 || busy) && programmer_running() != busy)
                wrong(std::string("execution status ") + (busy ? "running" : "finished") + " against the programmer's");
            judge(finished == 1 || busy);
            // Polling stops once execution is finished, or when a 0 came with errors and judge has
            // already dropped the link.
            if (finished == 1 || !busy) return;
        }
    }

    void dynamic_data() {
        // Draws one of the regions, each equally likely.
        const Region& region = k_regions[std::uniform_int_distribution<std::size_t>(0, std::size(k_regions) - 1)(draws_)];
        Bytes data(region.length);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(draws_());
        const bool written = timed("startDynamicDataProgram", k_word_time_out_ms, [&] {
            return startDynamicDataProgram(handle_, region.address, region.length, data.data());
        });
        // The model is updated before judging, because a failed write may still have stored its
        // data.
        memory_.at(region.address).written(data, written);
        judge(written);
        // judge may have dropped the link, so the read-back connects again first.
        if (!connected()) return;
        Bytes read(region.length, 0);
        const bool got = timed("dynamicReadBytes", k_word_time_out_ms, [&] {
            return dynamicReadBytes(handle_, region.address, region.length, read.data());
        });
        // The read-back must equal one of the values the model still allows.
        if (got && !memory_.at(region.address).holds(read))
            wrong("dynamic read of " + std::to_string(region.length) + " bytes gave data never written");
        judge(got);
    }

    void property() {
        const char* name = k_properties[std::uniform_int_distribution<std::size_t>(0, std::size(k_properties) - 1)(draws_)];
        static constexpr char k_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string value(k_property_bytes, ' ');
        // sizeof counts the terminating zero byte, so minus 2 gives indexes 0 to 61 over the 62
        // characters.
        for (char& c : value) c = k_letters[std::uniform_int_distribution<std::size_t>(0, sizeof k_letters - 2)(draws_)];
        const bool set = timed("setPropertyValue", k_blob_time_out_ms,
                               [&] { return setPropertyValue(handle_, 0, k_category, name, value.c_str()); });
        properties_.at(name).written(value, set);
        judge(set);
        if (!connected()) return;
        const std::string got = timed("getPropertyValue", k_blob_time_out_ms, [&] {
            const char* text = getPropertyValue(handle_, 0, k_category, name);
            return std::string(text ? text : "");
        });
        // An empty value is also the failure value: the errors tell them apart.
        const bool succeeded = !got.empty() || no_errors();
        if (succeeded && !properties_.at(name).holds(got))
            wrong("property read back " + std::to_string(got.size()) + " characters that were never set");
        judge(succeeded);
    }

    WorkloadSettings settings_;
    // Seeded from the settings, so the same seed repeats the same sequence of calls and data.
    std::mt19937 draws_;
    sim::Simulator sim_;
    int id_ = 0;
    UdpRelay relay_;
    // 0 means not connected. connected() fills it in, and reconnect() clears it.
    int handle_ = 0;
    Tally tally_;
    // Keyed by region address, each entry holding the contents the region may have now.
    std::map<std::uint32_t, Possible<Bytes>> memory_;
    std::map<std::string, Possible<std::string>> properties_;
};

}  // namespace

// The budget is two passes per request, each pass being two ack waits, the reply wait and the
// reply grace. A quarter of that is added, plus 3000 ms. With no requests the budget is 3000 ms;
// one request with a pass of P gets 2P + P/2 + 3000.
std::uint64_t call_budget_ms(std::uint64_t requests, std::uint32_t time_out_ms) {
    const std::uint64_t pass = 2 * transport::ethernet::k_ack_time_out_ms + time_out_ms + transport::ethernet::k_reply_grace_ms;
    const std::uint64_t worst = requests * 2 * pass;
    return worst + worst * k_slack_percent / 100 + k_slack_ms;
}

// Each call builds a fresh Soak with its own simulator and relay, and returns the finished tally.
Tally run_workload(const WorkloadSettings& settings) { return Soak(settings).run(); }

}  // namespace kestrel::soak
