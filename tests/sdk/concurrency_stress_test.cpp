// SPDX-License-Identifier: MIT
// Many host threads calling the library at once with tracing on: no deadlock,
// nothing lost, every trace line whole.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "common/trace_file.h"

namespace {

using kestrel::testing::decode_trace_file;
using kestrel::testing::TempDir;
using kestrel::testing::without_stamp;

constexpr int k_threads = 8;
// Under the sanitizers every call costs ten to twenty times as much; fewer
// calls still make eight threads collide in every export many times over,
// and the test stays well inside its time limit on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_calls_per_thread = 2'000;
#else
constexpr int k_calls_per_thread = 10'000;
#endif

// One export call of several shapes; each writes exactly one "External: " line.
void call_export(int thread, int call) {
    switch (call % 5) {
        case 0: getFirmwareVersion(thread); break;
        case 1: countKestrelImages(thread + 20); break;
        case 2: getErrorCode(thread, 1); break;
        case 3: getDescriptionOfErrorCode(0, -thread); break;
        default: kestrelSpecialFeatures(0x58006003, 1, 0, 0, 0, nullptr, nullptr); break;
    }
}

bool is_known_line(const std::string& text) {
    static const std::regex shape(
        R"(^( {5})*(External: |Internal: |Result = |The Kestrel handle is invalid: |Error - Handle does not )"
        R"(|WARNING!!!!! |Thread \[ThreadID= *\d+\] |CMDLINE|Paramstr|KestrelControlSDK DLL|DEBUGICD|Opening new debug file))");
    return std::regex_search(text, shape);
}

TEST(ConcurrencyStress, EightThreadsWithTracingOn) {
    TempDir dir;
    const std::string file = dir.file("stress.out");
    char* name = const_cast<char*>(file.c_str());
    ASSERT_EQ(kestrelSpecialFeatures(0x58006006, 1, 0, 0, 0, name, nullptr), 1);

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t, &ready] {
            ready.fetch_add(1);
            while (ready.load() < k_threads) std::this_thread::yield();
            for (int call = 0; call < k_calls_per_thread; ++call) call_export(t + 1, call);
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Opening the next file writes everything buffered so far into the first.
    const std::string next = dir.file("next.out");
    ASSERT_EQ(kestrelSpecialFeatures(0x58006006, 1, 0, 0, 0, const_cast<char*>(next.c_str()), nullptr), 1);

    const std::vector<std::string> lines = decode_trace_file(file);
    const std::regex stamp(R"(^\[\d{8,}r:\d{8,}a\])");
    long entry_lines = 0;
    long bad_lines = 0;
    for (const std::string& line : lines) {
        const std::string text = without_stamp(line);
        if (!std::regex_search(line, stamp) || !is_known_line(text)) {
            if (++bad_lines < 5) ADD_FAILURE() << "damaged line: " << line;
        }
        if (text.rfind("External: ", 0) == 0) ++entry_lines;
    }
    EXPECT_EQ(bad_lines, 0);
    // Every call's entry line, plus that of the call that opened the next file
    // (the one that opened this file ran before tracing was on).
    EXPECT_EQ(entry_lines, static_cast<long>(k_threads) * k_calls_per_thread + 1);
    EXPECT_EQ(without_stamp(lines.back()), "     Opening new debug file = " + next);
}

}  // namespace
