// SPDX-License-Identifier: MIT
// The other process of the shared-memory tests. It talks to the test through
// its standard streams: times on stdout (steady clock, nanoseconds, which is
// the same system-wide monotonic clock in every process), and end of input on
// stdin as the signal to finish.
//
//   slot  <block> <mutex> <slot> <staleness_ms> <hold_ms>
//         takes the slot; holds it hold_ms, or until end of input when
//         hold_ms < 0; then releases it (a no-op when it was taken over)
//   mutex <block> <mutex>
//         locks the table mutex and, at end of input, exits still holding it
//   count <block> <mutex> <iterations>
//         after a line on stdin, increments the block's first word that many
//         times, each time under the table mutex and with a gap between the
//         read and the write, so that missing exclusion loses increments

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/shared_memory.h"

namespace {

using kestrel::support::TSharedMemoryClass;

long long steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void wait_for_end_of_input() {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

void wait_for_line() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

int hold_slot(const std::string& block, const std::string& mutex, int slot, std::uint32_t staleness_ms, int hold_ms) {
    kestrel::support::use_shared_slot_table_names_for_testing(block, mutex);
    if (!kestrel::support::acquire_shared_slot(slot, staleness_ms, 25)) return 3;
    say("acquired " + std::to_string(steady_now_ns()));
    if (hold_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    } else {
        wait_for_end_of_input();
    }
    say("releasing " + std::to_string(steady_now_ns()));
    kestrel::support::release_shared_slot(slot);
    say("released");
    return 0;
}

int hold_mutex_and_die(const std::string& block, const std::string& mutex) {
    TSharedMemoryClass table(block, kestrel::support::k_shared_slot_table_size, mutex);
    if (!table.lock(1000)) return 3;
    say("locked");
    wait_for_end_of_input();
    // No unlock and no destructors: the process ends as one that crashed would.
    _exit(0);
}

int count_under_mutex(const std::string& block, const std::string& mutex, int iterations) {
    wait_for_line();
    TSharedMemoryClass table(block, kestrel::support::k_shared_slot_table_size, mutex);
    if (!table.open(1000)) return 3;
    std::atomic_ref<std::uint32_t> counter(*reinterpret_cast<std::uint32_t*>(table.view()));
    for (int i = 0; i < iterations; ++i) {
        if (!table.lock(5000)) return 4;
        const std::uint32_t value = counter.load(std::memory_order_relaxed);
        std::this_thread::yield();
        counter.store(value + 1, std::memory_order_relaxed);
        table.unlock();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "slot" && argc == 7) {
        return hold_slot(argv[2], argv[3], std::atoi(argv[4]), static_cast<std::uint32_t>(std::atoi(argv[5])),
                         std::atoi(argv[6]));
    }
    if (mode == "mutex" && argc == 4) return hold_mutex_and_die(argv[2], argv[3]);
    if (mode == "count" && argc == 5) return count_under_mutex(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: %s slot|mutex|count ...\n", argv[0]);
    return 2;
}
