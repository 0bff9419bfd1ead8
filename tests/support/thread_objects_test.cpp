// SPDX-License-Identifier: MIT
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "support/thread_objects.h"
#include "support/trace_log.h"

namespace {

using namespace kestrel::support;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

std::vector<std::string> plain_lines(const std::string& file) {
    std::vector<std::string> lines;
    for (const std::string& line : kestrel::testing::decode_trace_file(file)) {
        lines.push_back(kestrel::testing::without_stamp(line));
    }
    return lines;
}

// The main thread holds the object while a second thread calls acquire. The loop waits until
// hold_count reports 2. Since acquired is still false at that point, the second thread is counted
// but has not got in yet. After the main thread releases, join guarantees the waiter has taken and
// dropped the object, so the count must be back to 0.
TEST(ThreadObjects, ContentionIsWarnedAboutInTheTrace) {
    kestrel::testing::TempDir dir;
    const std::string file = dir.file("contention.out");
    const int object = thread_objects::create();
    ASSERT_TRUE(trace::open_file(file));

    thread_objects::acquire(object);
    std::atomic<bool> acquired{false};
    std::thread second([&] {
        thread_objects::acquire(object);
        acquired = true;
        thread_objects::release(object);
    });
    while (thread_objects::hold_count(object) < 2) std::this_thread::yield();
    EXPECT_FALSE(acquired);
    thread_objects::release(object);
    second.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(thread_objects::hold_count(object), 0);
    trace::close();

    // Every expected line names the object by the number create returned, so the patterns are
    // built from it.
    const std::string n = std::to_string(object);
    const std::vector<std::string> lines = plain_lines(file);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_THAT(all, HasSubstr("WARNING!!!!! Aquiring thread object #" + n +
                               " while already held by another thread!48329043252 : \n"));
    // The thread tag pads the id with spaces, so the regex allows any number of spaces before the
    // digits.
    EXPECT_THAT(all, ContainsRegex("Thread \\[ThreadID= *[0-9]+\\] Acquiring thread object #" + n + " NumberHolds=1\n"));
    EXPECT_THAT(all, ContainsRegex("Thread \\[ThreadID= *[0-9]+\\] Acquired thread object #" + n + " NumberHolds=1\n"));
    EXPECT_THAT(all, HasSubstr("WARNING!!!!! Releasing Thread object #" + n +
                               " with Pending Routine Waiting 48329043252 : \n"));
    // The waiter may already have come and gone when the releasing thread writes its last line.
    EXPECT_THAT(all, ContainsRegex("Thread \\[ThreadID= *[0-9]+\\] Released thread object #" + n + " NumberHolds=[01]\n"));
}

// A thread that already holds the object gets in again without blocking. Each entry adds one to
// hold_count and each release takes one off.
TEST(ThreadObjects, RecursiveHoldsCountEachEntry) {
    const int object = thread_objects::create();
    thread_objects::acquire(object);
    thread_objects::acquire(object);
    EXPECT_EQ(thread_objects::hold_count(object), 2);
    thread_objects::release(object);
    thread_objects::release(object);
    EXPECT_EQ(thread_objects::hold_count(object), 0);
}

// The lock word is the library's own: under contention, with recursive
// entries and sleeping waiters, no two threads may be inside at once and no
// waiter may be left asleep.
TEST(ThreadObjects, OneThreadAtATimeUnderContention) {
    // Four threads run 20000 rounds each, and every round enters twice. That gives 160000 acquires
    // racing on one object.
    const int object = thread_objects::create();
    constexpr int k_threads = 4, k_rounds = 20000;
    int inside = 0;                // only touched while holding the object
    long long total = 0;           // likewise
    std::atomic<int> overlaps{0};  // seen when a thread finds another inside
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < k_rounds; ++round) {
                thread_objects::acquire(object);
                thread_objects::acquire(object);  // recursive entry
                // inside must be exactly 1 right after this thread's increment. Any other value
                // means a second thread is between its acquire and release.
                if (++inside != 1) ++overlaps;
                ++total;
                --inside;
                thread_objects::release(object);
                thread_objects::release(object);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 4 × 20000 = 80000. An increment lost to two threads writing total at once would show up here
    // even if no overlap was caught.
    EXPECT_EQ(total, static_cast<long long>(k_threads) * k_rounds);
    EXPECT_EQ(thread_objects::hold_count(object), 0);
}

// A release with no matching hold leaves the count at 0. So does a release from a thread that does
// not hold the object, which here leaves the owner's single hold in place.
TEST(ThreadObjects, ReleasesThatDoNotMatchAHoldAreIgnored) {
    const int object = thread_objects::create();
    thread_objects::release(object);
    EXPECT_EQ(thread_objects::hold_count(object), 0);

    thread_objects::acquire(object);
    std::thread stranger([&] { thread_objects::release(object); });  // does not hold it
    stranger.join();
    EXPECT_EQ(thread_objects::hold_count(object), 1);
    thread_objects::release(object);
    EXPECT_EQ(thread_objects::hold_count(object), 0);

    // Neither -1 nor 9999 names a created object. acquire and release on them return without
    // blocking, and the count reads 0.
    for (int bad : {-1, 9999}) {
        thread_objects::acquire(bad);
        thread_objects::release(bad);
        EXPECT_EQ(thread_objects::hold_count(bad), 0);
    }
}

// After destroy_all, create gives 0 instead of a new number, and the earlier number no longer
// takes holds.
TEST(ThreadObjects, DestroyedRegistryIsInert) {
    const int object = thread_objects::create();
    thread_objects::destroy_all();
    EXPECT_EQ(thread_objects::create(), 0);
    thread_objects::acquire(object);
    EXPECT_EQ(thread_objects::hold_count(object), 0);
    thread_objects::release(object);
}

}  // namespace
