// SPDX-License-Identifier: MIT
// Times the SDK's exports against a bare UDP client that replays exactly the
// requests the SDK sent, and that bare client against a floor device that
// answers without doing any work, side by side in one run:
//
//   kestrel-bench [--only NAME,...] [--dir DIR]
//
// The simulator runs in this process and records every request it executes.
// Each SDK run is captured that way; the bare client (raw_replay.h) then sends
// the same channel and command bytes in the same order to the same simulated
// programmer, waiting for each ACK and reply as the SDK does, and keeps the
// replies. Last it sends them once more to the floor device (floor_device.h),
// which answers each request with the reply the simulator gave. So:
//   SDK / replay     what the SDK adds to the conversation (framing, waits,
//                    copies, documents, files, tracing switched off);
//   replay / floor   what the simulator adds to the least a device can do.
// Every side pays for its socket before the clock starts.
//
// Operations (NAME): word (KESTREL_BENCH_CALLS calls of
// count_kestrelarcion_images, one word command each), prop-set and prop-get
// (a 100 KB property value, set and read back, KESTREL_BENCH_BULK_CALLS (25) calls
// each), add (addKestrelImage of a 2 MB image, replacing the copy of the
// previous run) and compare (compareImageInKestrelWithFile).
//
// Rounds rotate the order of the three sides so that a drift in the machine's
// load falls on all alike; KESTREL_BENCH_ROUNDS (5) sets their number, and the
// table gives medians. Its SDK/replay is the median of each round's own
// ratio: the two runs of a round lie moments apart, while the medians of
// each side may come from rounds under different loads. A second table gives
// processor time: the client thread's per call (the host's own cost, which
// waits and other processes do not change) for the SDK and the replay, and
// the ratio of this whole process's (client and devices), which with both on
// one processor is what the wall time measures, less the time other
// processes took from that processor. KESTREL_BENCH_PIN chooses where the client thread
// (SDK and replay alike) and the devices' threads run: "split" (default)
// keeps each to a processor of its own, "same" puts both on one, and "0"
// leaves them to the scheduler. The image file goes to DIR (default: the
// current directory). Opens sockets: run it only inside tools/netns-run.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrelControlSDK.h"
#include "floor_device.h"
#include "image_maker.h"
#include "raw_replay.h"
#include "simulator.h"

namespace {

using namespace kestrel;
using bench::BenchError;
using Requests = std::vector<sim::RequestRecord>;
using Replies = bench::RawReplay::Replies;
using Clock = std::chrono::steady_clock;

constexpr const char* k_programmer_ip = "127.0.0.2";
constexpr const char* k_floor_ip = "127.0.0.3";
constexpr std::uint16_t k_floor_port = 8739;
constexpr const char* k_resident_description = "Bench image";
constexpr const char* k_image_description = "Image transfer bench";
constexpr std::size_t k_image_blocks = 32;
constexpr std::size_t k_image_block_bytes = 64 * 1024;
constexpr std::size_t k_property_bytes = 100 * 1024;
// Far above what one run of any operation sends, so no capture is cut short.
constexpr std::size_t k_request_log_capacity = 1 << 17;
// A side whose slowest run takes this much longer than its fastest says the
// machine was busy.
constexpr double k_spread_warning = 1.2;

enum class Pinning { split, same, free };

struct Settings {
    std::vector<std::string> only;  // empty: every operation
    std::string dir = ".";
    long rounds = 5;
    long calls = 2000;
    // A run of 5 lasted some 7 ms, shorter than the time slice another
    // process may take in the middle of it; 25 last some 35 ms.
    long bulk_calls = 25;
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

std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const auto comma = text.find(',');
        names.emplace_back(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return names;
}

Settings parse_settings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--dir" && i + 1 < argc) settings.dir = argv[++i];
        else if (option == "--only" && i + 1 < argc) settings.only = split_names(argv[++i]);
        else throw BenchError("usage: kestrel-bench [--only word,prop-set,prop-get,add,compare] [--dir DIR]");
    }
    settings.rounds = env_number("KESTREL_BENCH_ROUNDS", settings.rounds);
    settings.calls = env_number("KESTREL_BENCH_CALLS", settings.calls);
    settings.bulk_calls = env_number("KESTREL_BENCH_BULK_CALLS", settings.bulk_calls);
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
    std::string what;       // the export and its load, for the table's legend
    std::function<void()> run;  // through the SDK; throws BenchError on a wrong result
    std::optional<double> goal;  // the most SDK/replay may be
    long calls = 1;              // export calls per run
};

Operation word_operation(int32_t handle, long calls, int images) {
    return {"word", std::to_string(calls) + " x count_kestrelarcion_images (one word command)",
            [=] {
                for (long i = 0; i < calls; ++i)
                    if (count_kestrelarcion_images(handle) != images) sdk_failure(handle, "count_kestrelarcion_images");
            },
            1.03, calls};
}

std::string property_value_text() {
    std::string value(k_property_bytes, ' ');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    return value;
}

// Goal for bulk transfers: at least 0.95 of the replay's throughput.
constexpr double k_bulk_goal = 1 / 0.95;

std::vector<Operation> property_operations(int32_t handle, long calls) {
    const std::string value = property_value_text();
    const std::string load = std::to_string(calls) + " x 100 KB";
    Operation set{"prop-set", load + " setPropertyValue",
                  [=] {
                      for (long i = 0; i < calls; ++i)
                          if (!setPropertyValue(handle, 0, "bench", "blob", value.c_str()))
                              sdk_failure(handle, "setPropertyValue");
                  },
                  k_bulk_goal, calls};
    Operation get{"prop-get", load + " getPropertyValue",
                  [=] {
                      for (long i = 0; i < calls; ++i)
                          if (getPropertyValue(handle, 0, "bench", "blob") != value)
                              sdk_failure(handle, "getPropertyValue (a different value or a failure)");
                  },
                  k_bulk_goal, calls};
    return {set, get};
}

std::vector<Operation> image_operations(int32_t handle, const std::string& file, int32_t image_number) {
    Operation add{"add", "addKestrelImage, 2 MB image, replacing",
                  [=] {
                      if (addKestrelImage(handle, 1, 1, file.c_str()) <= 0) sdk_failure(handle, "addKestrelImage");
                  },
                  k_bulk_goal};
    Operation compare{"compare", "compareImageInKestrelWithFile, 2 MB image",
                      [=] {
                          if (!compareImageInKestrelWithFile(handle, file.c_str(), image_number))
                              sdk_failure(handle, "compareImageInKestrelWithFile (a difference or a failure)");
                      },
                      k_bulk_goal};
    return {add, compare};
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

// Processor time of the calling thread: the client's own work, without the
// time it waits for the devices or for other processes.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor time of every thread of this process: the client and the devices.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall, client and whole-process processor time of one run of one side.
struct Timing {
    double seconds = 0;
    double cpu_seconds = 0;
    double process_cpu_seconds = 0;
};

template <typename Run>
Timing timed(Run&& run) {
    const double process_start = process_cpu_seconds();
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    run();
    return {seconds_since(start), thread_cpu_seconds() - cpu_start, process_cpu_seconds() - process_start};
}

enum Side { k_sdk, k_replay, k_floor, k_sides };
constexpr std::array<const char*, k_sides> k_side_names{"SDK", "replay", "floor"};

class Bench {
public:
    Bench(sim::Simulator& simulator, int programmer, bench::FloorDevice& floor)
        : simulator_(simulator), programmer_(programmer), floor_(floor), raw_(simulator.address(programmer)) {}

    // Runs the operation through the SDK and returns what the programmer executed.
    Requests through_sdk(const Operation& operation, Timing& timing) {
        start_afresh();
        timing = timed(operation.run);
        Requests requests = simulator_.executed_requests(programmer_);
        check_capture(operation, requests);
        return requests;
    }

    // The same requests from the bare client; keeps the replies for the floor.
    Timing replay(const Operation& operation, const Requests& requests, Replies& replies) {
        start_afresh();
        raw_.retarget(k_programmer_ip);
        const Timing timing = timed([&] { raw_.replay(requests, &replies); });
        check_replay(operation, requests);
        return timing;
    }

    Timing floor(const Requests& requests, Replies replies) {
        floor_.set_replies(std::move(replies));
        raw_.retarget(k_floor_ip, k_floor_port);
        return timed([&] { raw_.replay(requests); });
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
    // The programmer numbers the replies it keeps for fetching; starting
    // each run from the same number lets the replay fetch the replies its
    // own requests produced, under the identifiers the SDK's run was given.
    void start_afresh() {
        simulator_.reset_counters(programmer_);
        simulator_.with_state(programmer_, [](sim::ProgrammerState& state) {
            state.device.json.replies.clear();
            state.device.json.next_reply_id = 1;
        });
    }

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
    bench::FloorDevice& floor_;
    bench::RawReplay raw_;
};

struct Figures {
    std::array<std::vector<double>, k_sides> seconds;
    std::array<std::vector<double>, k_sides> cpu_seconds;
    std::array<std::vector<double>, k_sides> process_cpu_seconds;
    std::size_t exchanges = 0;
    bool sequence_changed = false;
};

// One run of each side, starting with side `first` and going round. The
// replay sends the newest SDK capture, and the floor gets the replies of the
// newest replay.
void time_round(Bench& bench, const Operation& operation, int first, Requests& latest, Replies& replies,
                Figures& figures) {
    for (int step = 0; step < k_sides; ++step) {
        const int side = (first + step) % k_sides;
        Timing timing;
        if (side == k_sdk) {
            Requests captured = bench.through_sdk(operation, timing);
            if (!latest.empty() && !same_requests(captured, latest)) figures.sequence_changed = true;
            latest = std::move(captured);
        } else if (side == k_replay) {
            timing = bench.replay(operation, latest, replies);
        } else {
            timing = bench.floor(latest, replies);
        }
        figures.seconds[static_cast<std::size_t>(side)].push_back(timing.seconds);
        figures.cpu_seconds[static_cast<std::size_t>(side)].push_back(timing.cpu_seconds);
        figures.process_cpu_seconds[static_cast<std::size_t>(side)].push_back(timing.process_cpu_seconds);
    }
    figures.exchanges = latest.size();
}

double us_per_exchange(double seconds, std::size_t exchanges) {
    return seconds * 1e6 / static_cast<double>(exchanges);
}

void print_round(long round, const Operation& operation, const Figures& figures) {
    std::printf("round %ld: %-9s", round, operation.name.c_str());
    for (int side = 0; side < k_sides; ++side)
        std::printf("  %s %8.2f us", k_side_names[static_cast<std::size_t>(side)],
                    us_per_exchange(figures.seconds[static_cast<std::size_t>(side)].back(), figures.exchanges));
    std::printf("  per exchange\n");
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
    std::printf("%-9s %s: %zu requests (channel/code xcount):", operation.name.c_str(), operation.what.c_str(),
                requests.size());
    for (const auto& [kind, count] : kinds) std::printf(" %s x%zu", kind.c_str(), count);
    std::printf("\n");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round's SDK/replay of `values`, and their median.
double median_ratio(const std::array<std::vector<double>, k_sides>& values) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < values[k_sdk].size(); ++round)
        ratios.push_back(values[k_sdk][round] / values[k_replay][round]);
    return median(ratios);
}

bool spread_too_wide(const std::vector<double>& values) {
    const auto [fast, slow] = std::minmax_element(values.begin(), values.end());
    return *slow > k_spread_warning * *fast;
}

// The client thread's processor time per export call: what the host pays
// for the SDK against what it pays for the bare client; and the same ratio
// for the whole process, devices included.
void print_cpu_table(const std::vector<Operation>& operations, const std::vector<Figures>& figures) {
    std::printf("\nprocessor time: medians of the client thread's per call (microseconds) and of each round's ratio\n");
    std::printf("%-9s %9s %11s %11s %11s %15s\n", "operation", "calls", "client SDK", "replay", "SDK/replay",
                "process SDK/rpl");
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto& cpu = figures[i].cpu_seconds;
        const double calls = static_cast<double>(operations[i].calls);
        std::printf("%-9s %9ld %11.2f %11.2f %11.3f %15.3f\n", operations[i].name.c_str(), operations[i].calls,
                    median(cpu[k_sdk]) * 1e6 / calls, median(cpu[k_replay]) * 1e6 / calls, median_ratio(cpu),
                    median_ratio(figures[i].process_cpu_seconds));
    }
}

// The simulator has a goal of its own only for word commands: that is where
// it must keep up when it serves many programmers as a load generator.
constexpr double k_simulator_goal = 1.10;

void print_table(const std::vector<Operation>& operations, const std::vector<Figures>& figures, long rounds) {
    std::printf("\nmedians of %ld rounds, microseconds per exchange (request, ACK and reply)\n", rounds);
    std::printf("%-9s %9s %9s %9s %9s %11s %7s %11s %7s\n", "operation", "exchanges", "SDK", "replay", "floor",
                "SDK/replay", "goal", "replay/floor", "goal");
    bool busy = false;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Figures& f = figures[i];
        std::array<double, k_sides> us{};
        for (std::size_t side = 0; side < k_sides; ++side) {
            us[side] = us_per_exchange(median(f.seconds[side]), f.exchanges);
            busy = busy || spread_too_wide(f.seconds[side]);
        }
        const std::string goal = operations[i].goal ? "<=" + std::to_string(*operations[i].goal).substr(0, 4) : "";
        const std::string simulator_goal = operations[i].name == "word" ? "<=1.10" : "";
        std::printf("%-9s %9zu %9.2f %9.2f %9.2f %11.3f %7s %11.3f %7s\n", operations[i].name.c_str(), f.exchanges,
                    us[k_sdk], us[k_replay], us[k_floor], median_ratio(f.seconds), goal.c_str(),
                    us[k_replay] / us[k_floor], simulator_goal.c_str());
    }
    std::printf("SDK/replay: what the SDK adds to the same conversation (the median of each round's ratio);\n"
                "replay/floor: what the simulator adds to a device that answers without work (simulator goal for\n"
                "word commands: %.2f).\n",
                k_simulator_goal);
    print_cpu_table(operations, figures);
    for (std::size_t i = 0; i < operations.size(); ++i)
        if (figures[i].sequence_changed)
            std::printf("note: the SDK's requests for %s changed between runs; each replay sent the newest capture\n",
                        operations[i].name.c_str());
    // Every exchange waits for two threads to wake each other, so other work
    // on the machine shows directly; a wide spread voids the ratios.
    if (busy)
        std::printf("note: runs of one side differ by more than 20 %%; the machine was busy, so run again or raise "
                    "KESTREL_BENCH_ROUNDS\n");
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

std::string write_bench_image(const std::string& dir) {
    image_maker::ImageSpec layout;
    layout.description = k_image_description;
    for (std::size_t b = 0; b < k_image_blocks; ++b)
        layout.blocks.push_back(image_maker::pattern(k_image_block_bytes, static_cast<std::uint32_t>(b + 1)));
    const std::string path = dir + "/bench-image.hex";
    if (!image_maker::write_image_file(path, layout)) throw BenchError("cannot write " + path);
    return path;
}

// Stores the image once, uncounted: the first store finds nothing to
// replace, unlike every later one. Returns the image's number.
int32_t store_first_time(Bench& bench, int32_t handle, const std::string& file) {
    if (addKestrelImage(handle, 1, 1, file.c_str()) <= 0) sdk_failure(handle, "addKestrelImage (the first store)");
    const auto images = bench.images();
    const auto found = std::find(images.begin(), images.end(), k_image_description);
    if (found == images.end()) throw BenchError("the programmer does not hold the added image");
    return static_cast<int32_t>(found - images.begin()) + 1;
}

bool wanted(const Settings& settings, const std::string& name) {
    return settings.only.empty() || std::find(settings.only.begin(), settings.only.end(), name) != settings.only.end();
}

std::vector<Operation> prepare_operations(const Settings& settings, Bench& bench, int32_t handle) {
    std::vector<Operation> images;
    if (wanted(settings, "add") || wanted(settings, "compare")) {
        const std::string file = write_bench_image(settings.dir);
        images = image_operations(handle, file, store_first_time(bench, handle, file));
    }
    // Counted once the image is stored: every later run replaces it, so the count stays.
    std::vector<Operation> all{word_operation(handle, settings.calls, static_cast<int>(bench.images().size()))};
    for (Operation& o : property_operations(handle, settings.bulk_calls)) all.push_back(std::move(o));
    for (Operation& o : images) all.push_back(std::move(o));
    std::vector<Operation> chosen;
    for (Operation& o : all)
        if (wanted(settings, o.name)) chosen.push_back(std::move(o));
    if (chosen.empty()) throw BenchError("--only names no operation (word, prop-set, prop-get, add, compare)");
    return chosen;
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
    // The devices' I/O threads keep the processor of the thread that starts them.
    pin_this_thread(processors.simulator);
    sim::Simulator simulator;
    bench::FloorDevice floor(k_floor_ip, k_floor_port);
    pin_this_thread(processors.client);
    simulator.set_request_log_capacity(k_request_log_capacity);
    const int programmer = simulator.add_programmer(programmer_config());

    const int32_t handle = connectToKestrel(k_programmer_ip);
    if (handle == 0) sdk_failure(0, "connectToKestrel");
    Bench bench(simulator, programmer, floor);
    const std::vector<Operation> operations = prepare_operations(settings, bench, handle);

    std::printf("library version %s, programmer %s (model 13), floor device %s", version(), k_programmer_ip,
                k_floor_ip);
    if (processors.client >= 0)
        std::printf(", devices on processor %d, client on %d", processors.simulator, processors.client);
    std::printf("\n");

    // One uncounted round first: the first exchanges pay for cold caches
    // that no side causes. It runs the SDK, the replay and the floor in that
    // order, so every later side has a capture and replies to send.
    std::vector<Requests> latest(operations.size());
    std::vector<Replies> replies(operations.size());
    std::vector<Figures> figures(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        Figures warm_up;
        time_round(bench, operations[i], k_sdk, latest[i], replies[i], warm_up);
        print_requests(operations[i], latest[i]);
    }
    const std::vector<std::string> steady = bench.images();

    for (long round = 1; round <= settings.rounds; ++round) {
        for (std::size_t i = 0; i < operations.size(); ++i) {
            time_round(bench, operations[i], static_cast<int>(round % k_sides), latest[i], replies[i], figures[i]);
            print_round(round, operations[i], figures[i]);
        }
        check_steady(bench, steady, round);
    }
    print_table(operations, figures, settings.rounds);
    disconnectFromAllKestrels();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run_rounds(parse_settings(argc, argv));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrel-bench: %s\n", error.what());
        disconnectFromAllKestrels();
        return 1;
    }
}
