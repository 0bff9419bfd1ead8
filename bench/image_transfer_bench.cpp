// SPDX-License-Identifier: MIT
// Times storing a 2 MB image on a simulated programmer and comparing it with
// its file, through the SDK's exports, against a bare UDP client that replays
// exactly the requests the SDK sent, side by side in one run:
//
//   image-transfer-bench [--stand-in] [--dir DIR]
//
// The simulator runs in this process and records every request it executes.
// Each SDK run is captured that way; the bare client (raw_replay.h) then sends
// the same channel and command bytes in the same order to the same
// programmer, waiting for each ACK and reply as the SDK does. Both sides pay
// for their socket before the clock starts, so the ratio of the two times is
// what the SDK adds to the conversation itself: framing, waits, copies, file
// reading and whatever else it does between datagrams.
//
// The operations are addKestrelImage(h, 1, 1, file) (replace: each run
// erases the image of the same description and stores it again, so every
// round starts from the same state) and compareImageInKestrelWithFile().
// --stand-in times two operations that need no image file instead:
// KESTREL_BENCH_CALLS (2000) calls of count_kestrelarcion_images() and as
// many of getImageDescription() on a resident image. They show the cost of a
// single exchange, which is what an image transfer repeats two thousand times.
//
// Rounds alternate the order (SDK first in odd rounds, the replay first in
// even ones) so that a drift in the machine's load falls on both alike.
// KESTREL_BENCH_ROUNDS (5) sets their number. KESTREL_BENCH_PIN chooses where
// the client thread (SDK and replay alike) and the simulator's thread run:
// "split" (default) keeps each to a processor of its own, "same" puts both
// on one, so that every exchange costs two thread switches and no wake-up
// across processors, and "0" leaves them to the scheduler. The image file
// goes to DIR (default: the current directory). Opens sockets: run it only
// inside tools/netns-run.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrelControlSDK.h"
#include "image_maker.h"
#include "raw_replay.h"
#include "simulator.h"

namespace {

using namespace kestrel;
using bench::BenchError;
using Requests = std::vector<sim::RequestRecord>;
using Clock = std::chrono::steady_clock;

constexpr const char* k_programmer_ip = "127.0.0.2";
constexpr const char* k_resident_description = "Bench image";
constexpr const char* k_image_description = "Image transfer bench";
constexpr std::size_t k_image_blocks = 32;
constexpr std::size_t k_image_block_bytes = 64 * 1024;
// Far above what one run of any operation sends, so no capture is cut short.
constexpr std::size_t k_request_log_capacity = 1 << 17;
// A round whose slowest run takes this much longer than its fastest says
// the machine was busy.
constexpr double k_spread_warning = 1.2;
constexpr double k_ratio_goal = 0.9;

enum class Pinning { split, same, free };

struct Settings {
    bool stand_in = false;
    std::string dir = ".";
    long rounds = 5;
    long calls = 2000;
    Pinning pinning = Pinning::split;
};

// ---- settings ---------------------------------------------------------

long positive_number(const char* name, const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0)
        throw BenchError(std::string(name) + " must be a positive number, not '" + text + "'");
    return value;
}

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? positive_number(name, text) : fallback;
}

Pinning parse_pinning(const char* text) {
    const std::string_view value = text ? text : "";
    if (value.empty() || value == "split" || value == "1") return Pinning::split;
    if (value == "same") return Pinning::same;
    if (value == "0") return Pinning::free;
    throw BenchError("KESTREL_BENCH_PIN must be split, same or 0, not '" + std::string(value) + "'");
}

Settings parse_settings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--stand-in") settings.stand_in = true;
        else if (option == "--dir" && i + 1 < argc) settings.dir = argv[++i];
        else throw BenchError("usage: image-transfer-bench [--stand-in] [--dir DIR]");
    }
    settings.rounds = env_number("KESTREL_BENCH_ROUNDS", settings.rounds);
    settings.calls = env_number("KESTREL_BENCH_CALLS", settings.calls);
    settings.pinning = parse_pinning(std::getenv("KESTREL_BENCH_PIN"));
    return settings;
}

// ---- processors -------------------------------------------------------

struct Processors {
    int simulator = -1;  // -1: left to the scheduler
    int client = -1;
};

// Split takes the first and the last processor this process may use. Left
// to the scheduler, the two threads that wake each other for every datagram
// now and then migrate together and a run takes several times as long.
Processors choose_processors(Pinning pinning) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pinning == Pinning::free || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (pinning == Pinning::same) return Processors{cpus.front(), cpus.front()};
    if (cpus.size() < 2) return {};
    return Processors{cpus.back(), cpus.front()};
}

void pin_this_thread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0)
        throw BenchError("cannot keep a thread to processor " + std::to_string(cpu));
}

// ---- the SDK's side ---------------------------------------------------

[[noreturn]] void sdk_failure(int32_t handle, const std::string& what) {
    const int32_t code = getErrorCode(handle, 1);
    const char* text = getDescriptionOfErrorCode(handle, code);
    throw BenchError(what + " failed: error " + std::to_string(code) + (text && *text ? ": " : "") +
                     (text ? text : ""));
}

struct Operation {
    std::string name;
    std::size_t bytes = 0;  // image bytes one run moves; 0: counted in calls
    long calls = 1;         // export calls per run
    std::function<void()> run;  // through the SDK; throws BenchError on a wrong result
};

std::vector<Operation> image_operations(int32_t handle, const std::string& file, std::size_t bytes,
                                        int32_t image_number) {
    Operation add{"add", bytes, 1, [=] {
                      if (addKestrelImage(handle, 1, 1, file.c_str()) <= 0) sdk_failure(handle, "addKestrelImage");
                  }};
    Operation compare{"compare", bytes, 1, [=] {
                          if (!compareImageInKestrelWithFile(handle, file.c_str(), image_number))
                              sdk_failure(handle, "compareImageInKestrelWithFile (a difference or a failure)");
                      }};
    return {add, compare};
}

std::vector<Operation> stand_in_operations(int32_t handle, long calls, std::uint8_t images) {
    Operation count{"count", 0, calls, [=] {
                        for (long i = 0; i < calls; ++i)
                            if (count_kestrelarcion_images(handle) != images)
                                sdk_failure(handle, "count_kestrelarcion_images");
                    }};
    Operation describe{"describe", 0, calls, [=] {
                           for (long i = 0; i < calls; ++i)
                               if (std::string_view(getImageDescription(handle, 1)) != k_resident_description)
                                   sdk_failure(handle, "getImageDescription");
                       }};
    return {count, describe};
}

// ---- timed runs -------------------------------------------------------

bool same_requests(const Requests& a, const Requests& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.channel == y.channel && x.bytes == y.bytes;
    });
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Bench {
public:
    Bench(sim::Simulator& simulator, int programmer)
        : simulator_(simulator), programmer_(programmer), raw_(simulator.address(programmer)) {}

    // Runs the operation through the SDK and returns what the programmer executed.
    Requests through_sdk(const Operation& operation, double& seconds) {
        simulator_.reset_counters(programmer_);
        const auto start = Clock::now();
        operation.run();
        seconds = seconds_since(start);
        Requests requests = simulator_.executed_requests(programmer_);
        check_capture(operation, requests);
        return requests;
    }

    double replay(const Operation& operation, const Requests& requests) {
        simulator_.reset_counters(programmer_);
        const auto start = Clock::now();
        raw_.replay(requests);
        const double seconds = seconds_since(start);
        check_replay(operation, requests);
        return seconds;
    }

    std::vector<std::string> images() const {
        std::vector<std::string> descriptions;
        simulator_.with_state(programmer_, [&](sim::ProgrammerState& state) {
            for (const auto& image : state.device.internal_images) descriptions.push_back(image.description);
            for (const auto& image : state.device.external_images) descriptions.push_back(image.description);
        });
        return descriptions;
    }

private:
    // A capture is only worth replaying when it holds the whole
    // conversation and every request in it was answered once.
    void check_capture(const Operation& operation, const Requests& requests) const {
        const sim::Counters counters = simulator_.counters(programmer_);
        const std::string what = "the SDK's " + operation.name + ": ";
        if (requests.empty()) throw BenchError(what + "no request reached the programmer");
        if (counters.requests_executed != requests.size())
            throw BenchError(what + "the request log missed " +
                             std::to_string(counters.requests_executed - requests.size()) + " requests");
        if (counters.duplicates_answered != 0)
            throw BenchError(what + "blocks were sent again, so a datagram went missing; run again");
        if (counters.replies_sent != counters.requests_executed)
            throw BenchError(what + "some requests got no reply, and the replay waits for one after each");
    }

    void check_replay(const Operation& operation, const Requests& requests) const {
        if (!same_requests(simulator_.executed_requests(programmer_), requests) ||
            simulator_.counters(programmer_).duplicates_answered != 0)
            throw BenchError("the replay of " + operation.name + " did not reach the programmer request for request");
    }

    sim::Simulator& simulator_;
    int programmer_;
    bench::RawReplay raw_;
};

struct Figures {
    std::vector<double> sdk_seconds;
    std::vector<double> raw_seconds;
    std::size_t exchanges = 0;
    bool sequence_changed = false;
};

double throughput(const Operation& operation, double seconds) {
    return operation.bytes ? static_cast<double>(operation.bytes) / 1024.0 / seconds
                           : static_cast<double>(operation.calls) / seconds;
}

const char* unit(const Operation& operation) { return operation.bytes ? "KB/s" : "calls/s"; }

double us_per_exchange(double seconds, std::size_t exchanges) {
    return seconds * 1e6 / static_cast<double>(exchanges);
}

// One SDK run and one replay of one operation, in the round's order. The
// replay sends the newest capture: this round's when the SDK went first,
// the one before otherwise.
void time_both(Bench& bench, const Operation& operation, bool sdk_first, Requests& latest, Figures& figures) {
    for (int side = 0; side < 2; ++side) {
        if ((side == 0) == sdk_first) {
            double seconds = 0;
            Requests captured = bench.through_sdk(operation, seconds);
            if (!same_requests(captured, latest)) figures.sequence_changed = true;
            latest = std::move(captured);
            figures.sdk_seconds.push_back(seconds);
        } else {
            figures.raw_seconds.push_back(bench.replay(operation, latest));
        }
    }
    figures.exchanges = latest.size();
}

void print_round(long round, const Operation& operation, const Figures& figures) {
    const double sdk = figures.sdk_seconds.back(), raw = figures.raw_seconds.back();
    std::printf("round %ld: %-8s SDK %10.1f %-7s (%6.2f us/exchange)   raw %10.1f %-7s (%6.2f us/exchange)\n", round,
                operation.name.c_str(), throughput(operation, sdk), unit(operation),
                us_per_exchange(sdk, figures.exchanges), throughput(operation, raw), unit(operation),
                us_per_exchange(raw, figures.exchanges));
}

// ---- the report -------------------------------------------------------

// What one run sends, as "channel/code xcount" in the order each first
// appears: says at a glance whether a run was the conversation expected.
void print_requests(const Operation& operation, const Requests& requests) {
    std::vector<std::pair<std::string, std::size_t>> kinds;
    for (const sim::RequestRecord& request : requests) {
        const std::string kind = std::to_string(request.channel) + "/" +
                                 (request.bytes.empty() ? std::string("-") : std::to_string(request.bytes[0]));
        auto found = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
        if (found == kinds.end()) kinds.emplace_back(kind, 1);
        else ++found->second;
    }
    std::printf("%s sends %zu requests (channel/code xcount):", operation.name.c_str(), requests.size());
    for (const auto& [kind, count] : kinds) std::printf(" %s x%zu", kind.c_str(), count);
    std::printf("\n");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_summary(const Operation& operation, const Figures& figures, long rounds) {
    const double sdk = median(figures.sdk_seconds), raw = median(figures.raw_seconds);
    const auto [sdk_fast, sdk_slow] = std::minmax_element(figures.sdk_seconds.begin(), figures.sdk_seconds.end());
    const auto [raw_fast, raw_slow] = std::minmax_element(figures.raw_seconds.begin(), figures.raw_seconds.end());
    const char* u = unit(operation);
    std::printf("\n%s: %zu exchanges per run", operation.name.c_str(), figures.exchanges);
    if (operation.bytes) std::printf(", %zu image bytes", operation.bytes);
    else std::printf(", %ld calls", operation.calls);
    std::printf(", %ld rounds\n", rounds);
    std::printf("median:  SDK %10.1f %s   raw %10.1f %s   ratio SDK/raw: %.3f (goal: at least %.1f)\n",
                throughput(operation, sdk), u, throughput(operation, raw), u, raw / sdk, k_ratio_goal);
    std::printf("per exchange: SDK %.2f us   raw %.2f us   the SDK's own share %.2f us\n",
                us_per_exchange(sdk, figures.exchanges), us_per_exchange(raw, figures.exchanges),
                us_per_exchange(sdk - raw, figures.exchanges));
    // Every exchange waits for two threads to wake each other, so other work
    // on the machine shows directly; a wide spread voids the ratio.
    std::printf("spread:  SDK %.1f..%.1f   raw %.1f..%.1f %s\n", throughput(operation, *sdk_slow),
                throughput(operation, *sdk_fast), throughput(operation, *raw_slow), throughput(operation, *raw_fast),
                u);
    if (*sdk_slow > k_spread_warning * *sdk_fast || *raw_slow > k_spread_warning * *raw_fast)
        std::printf("note: runs of one side differ by more than 20 %%; the machine was busy, so run again or raise "
                    "KESTREL_BENCH_ROUNDS\n");
    if (figures.sequence_changed)
        std::printf("note: the SDK's requests for %s changed between runs; each replay sent the newest capture\n",
                    operation.name.c_str());
}

// ---- setting up -------------------------------------------------------

sim::ProgrammerConfig programmer_config() {
    sim::ProgrammerConfig config;
    config.ip = k_programmer_ip;
    config.identity.model_code = 13;
    config.identity.name = "Bench";
    config.device.internal_images.push_back(sim::StoredImage{k_resident_description, 4096});
    return config;
}

struct ImageFile {
    std::string path;
    std::size_t bytes = 0;
};

ImageFile write_bench_image(const std::string& dir) {
    image_maker::ImageSpec layout;
    layout.description = k_image_description;
    for (std::size_t b = 0; b < k_image_blocks; ++b)
        layout.blocks.push_back(image_maker::pattern(k_image_block_bytes, static_cast<std::uint32_t>(b + 1)));
    ImageFile file{dir + "/image-transfer-bench.hex", image_maker::build_image(layout).size()};
    if (!image_maker::write_image_file(file.path, layout)) throw BenchError("cannot write " + file.path);
    return file;
}

// Stores the image once, uncounted: the first store finds nothing to
// replace, unlike every later one. Returns the image's number.
int32_t store_first_time(Bench& bench, int32_t handle, const std::string& file) {
    if (addKestrelImage(handle, 1, 1, file.c_str()) <= 0)
        sdk_failure(handle, "addKestrelImage (the first store; is the export there yet?)");
    const auto images = bench.images();
    const auto found = std::find(images.begin(), images.end(), k_image_description);
    if (found == images.end()) throw BenchError("the programmer does not hold the added image");
    return static_cast<int32_t>(found - images.begin()) + 1;
}

std::vector<Operation> prepare_operations(const Settings& settings, Bench& bench, int32_t handle) {
    if (settings.stand_in) return stand_in_operations(handle, settings.calls, 1);
    const ImageFile file = write_bench_image(settings.dir);
    const int32_t image_number = store_first_time(bench, handle, file.path);
    return image_operations(handle, file.path, file.bytes, image_number);
}

void check_steady(const Bench& bench, const std::vector<std::string>& steady, long round) {
    const auto now = bench.images();
    if (now != steady)
        throw BenchError("after round " + std::to_string(round) + " the programmer holds " +
                         std::to_string(now.size()) + " images, not the " + std::to_string(steady.size()) +
                         " it held before");
}

void run_rounds(const Settings& settings) {
    const Processors processors = choose_processors(settings.pinning);
    // The simulator's I/O thread keeps the processor of the thread that starts it.
    pin_this_thread(processors.simulator);
    sim::Simulator simulator;
    pin_this_thread(processors.client);
    simulator.set_request_log_capacity(k_request_log_capacity);
    const int programmer = simulator.add_programmer(programmer_config());

    const int32_t handle = connectToKestrel(k_programmer_ip);
    if (handle == 0) sdk_failure(0, "connectToKestrel");
    Bench bench(simulator, programmer);
    const std::vector<Operation> operations = prepare_operations(settings, bench, handle);

    std::printf("library version %s, programmer %s (model 13)", version(), k_programmer_ip);
    if (processors.client >= 0)
        std::printf(", simulator on processor %d, client on %d", processors.simulator, processors.client);
    std::printf("\n");

    // One uncounted run of each side first: the first exchanges pay for cold
    // caches that neither side causes.
    std::vector<Requests> latest(operations.size());
    std::vector<Figures> figures(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        Figures warm_up;
        time_both(bench, operations[i], true, latest[i], warm_up);
        print_requests(operations[i], latest[i]);
    }
    const std::vector<std::string> steady = bench.images();

    for (long round = 1; round <= settings.rounds; ++round) {
        for (std::size_t i = 0; i < operations.size(); ++i) {
            time_both(bench, operations[i], round % 2 == 1, latest[i], figures[i]);
            print_round(round, operations[i], figures[i]);
        }
        check_steady(bench, steady, round);
    }
    for (std::size_t i = 0; i < operations.size(); ++i) print_summary(operations[i], figures[i], settings.rounds);
    disconnectFromAllKestrels();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run_rounds(parse_settings(argc, argv));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image-transfer-bench: %s\n", error.what());
        disconnectFromAllKestrels();
        return 1;
    }
}
