// SPDX-License-Identifier: MIT
#include <array>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"

namespace {

TEST(Version, AnswersBeforeAnyOtherCall) {
    EXPECT_STREQ(version(), "8.20.00.00");
    EXPECT_EQ(getErrorCode(0, 1), 0);
}

TEST(Version, FirmwareVersionOfHandle0IsAnEmptyTextAndMinus21) {
    const char* text = getFirmwareVersion(0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(getErrorCode(0, 1), -21);
    EXPECT_STREQ(getDescriptionOfErrorCode(0, -21), "Illegal handle number");
}

// Each returned text lives in one of 16 slots: it must stay intact while the
// next 15 texts are returned.
TEST(ResultStrings, SixteenTextsStayValidTogether) {
    std::vector<const char*> texts;
    std::vector<std::string> expected;
    for (int32_t code = -100; code > -117; --code) {
        texts.push_back(getDescriptionOfErrorCode(0, code));
        expected.push_back("Error (" + std::to_string(code) + "): unknown error code");
    }
    // The 17th text has taken the first one's slot; the 16 before it are intact.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(texts[i]), expected[i]);
    }
    for (std::size_t i = 1; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
    }
}

// A text the library does not know, unique to one thread and one of its calls.
struct OwnText {
    const char* pointer = nullptr;
    std::string expected;
};

OwnText own_text(int thread, int call) {
    const int32_t code = -(1'000'000 * (thread + 1) + call);
    return {getDescriptionOfErrorCode(0, code), "Error (" + std::to_string(code) + "): unknown error code"};
}

// Threads call in lockstep, so between two of one thread's calls every other
// thread has returned texts too, and within a round they call at the same
// time. Each thread's last 16 texts must stay its own throughout.
TEST(ResultStrings, EachThreadKeepsItsOwnSixteenTexts) {
    constexpr int k_threads = 6;
    constexpr int k_rounds = 60;
    constexpr int k_calls_per_round = 4;  // 6 * 4 calls per round: more than one ring's worth
    std::barrier round_end(k_threads);
    std::array<int, k_threads> damaged{};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t, &round_end, &damaged] {
            std::array<OwnText, 16> window;  // this thread's last 16 texts
            int call = 0;
            for (int round = 0; round < k_rounds; ++round) {
                for (int i = 0; i < k_calls_per_round; ++i, ++call) {
                    window[call % 16] = own_text(t, call);
                    if (window[call % 16].expected != window[call % 16].pointer) ++damaged[t];
                }
                round_end.arrive_and_wait();
                for (const OwnText& text : window) {
                    if (text.pointer && text.expected != text.pointer) ++damaged[t];
                }
                round_end.arrive_and_wait();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
}

// The texts of a thread that has ended are not taken by the calls of a
// thread that already had texts of its own.
TEST(ResultStrings, TextsOutliveTheThreadTheyWereReturnedTo) {
    ASSERT_EQ(own_text(0, -1).expected, own_text(0, -1).pointer);
    std::array<OwnText, 16> theirs;
    std::thread([&theirs] {
        for (int call = 0; call < 16; ++call) theirs[call] = own_text(1, call);
    }).join();
    for (int call = 0; call < 40; ++call) {
        const OwnText mine = own_text(0, call);
        ASSERT_EQ(mine.expected, mine.pointer);
    }
    for (const OwnText& text : theirs) EXPECT_EQ(text.expected, text.pointer);
}

TEST(ResultStrings, EmptyTextsAreValidPointers) {
    for (int i = 0; i < 40; ++i) {
        const char* text = getDescriptionOfErrorCode(0, 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0], '\0');
    }
}

}  // namespace
