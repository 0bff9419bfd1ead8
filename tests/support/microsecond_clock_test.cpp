// SPDX-License-Identifier: MIT
#include <cstdint>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "support/microsecond_clock.h"
#include "support/trace_log.h"

namespace {

using namespace kestrel::support;

// A counter the test moves by hand.
struct FakeCounter {
    // Static, so the plain function pointers in the fixture's CounterSource can reach them;
    // use_fake sets both before installing the source.
    static inline std::int64_t now = 0;
    static inline std::int64_t hertz = 0;
    static std::int64_t read() { return now; }
    static std::int64_t frequency() { return hertz; }
};

class MicrosecondClock : public ::testing::Test {
protected:
    void use_fake(std::int64_t frequency, std::int64_t start) {
        FakeCounter::hertz = frequency;
        FakeCounter::now = start;
        use_counter_source_for_testing(&source_);
    }
    // Removes the fake after every test, since the installed pointer refers to source_, which dies
    // with the fixture.
    void TearDown() override { use_counter_source_for_testing(nullptr); }

    CounterSource source_{&FakeCounter::read, &FakeCounter::frequency};
};

TEST_F(MicrosecondClock, ScalesCountsByTheCounterFrequency) {
    struct Case {
        std::int64_t frequency;
        std::int64_t counts;
        std::uint64_t microseconds;
    };
    // 25 counts at 10 MHz are 2.5 µs and come out as 2, so the result is truncated. 12,345,600
    // counts at 100 MHz are 123,456 µs.
    const Case cases[] = {
        {1'193'182, 1'193'182, 1'000'000},        // the slow legacy counter
        {10'000'000, 25, 2},                      // below the fast threshold: multiplier 10^6
        {100'000'000, 12'345'600, 123'456},       // exactly the threshold: 1000 / (f / 1000)
        {1'000'000'000, 5'000'000'000, 5'000'000}, // the Linux monotonic counter in nanoseconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        // Installing a source restarts the clock: every case reads 0 first although the counter
        // stands at 777.
        use_fake(c.frequency, 777);
        EXPECT_EQ(microsecond_clock(), 0u) << "time 0 is the first use";
        FakeCounter::now += c.counts;
        EXPECT_EQ(microsecond_clock(), c.microseconds);
        EXPECT_EQ(microsecond_clock_low_word(), static_cast<std::uint32_t>(c.microseconds));
    }
}

TEST_F(MicrosecondClock, BaseMovesDownWhenTheCounterIsSeenBelowIt) {
    // Traced in nanoseconds, the first reading at 10,000,000 becomes time 0. At 4,000,000 the
    // counter is below that base, so 0 is returned and the base drops to 4,000,000. At 5,000,000
    // the counter is 1,000,000 ns, or 1000 µs, past the new base.
    use_fake(1'000'000'000, 10'000'000);
    EXPECT_EQ(microsecond_clock(), 0u);
    FakeCounter::now = 4'000'000;
    EXPECT_EQ(microsecond_clock(), 0u);
    FakeCounter::now = 5'000'000;
    EXPECT_EQ(microsecond_clock(), 1000u);
    EXPECT_EQ(absolute_microsecond_clock(), 5000u) << "the absolute clock ignores the base";
}

TEST_F(MicrosecondClock, MissingCounterKeepsTheDefaultScaleAndSaysSo) {
    kestrel::testing::TempDir dir;
    ASSERT_TRUE(trace::open_file(dir.file("clock.out")));
    // With a frequency of 0 the clock still scales by 1,193,182 counts per second, turning
    // 1,193,182 counts into exactly 1,000,000 µs. The trace file must also end with the error
    // message followed by its result line.
    use_fake(0, 1'193'182);
    EXPECT_EQ(absolute_microsecond_clock(), 1'000'000u);
    trace::close();
    std::vector<std::string> plain;
    for (const std::string& line : kestrel::testing::decode_trace_file(dir.file("clock.out"))) {
        plain.push_back(kestrel::testing::without_stamp(line));
    }
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(plain[plain.size() - 2], "KXMessageDlg : Error: No Hi-Res Timer. Use FREQ command-line parameter.");
    EXPECT_EQ(plain.back(), "Result = 2");
}

TEST(BusyDelay, ZeroReturnsAtOnceWithoutATraceLine) {
    kestrel::testing::TempDir dir;
    ASSERT_TRUE(trace::open_file(dir.file("delay.out")));
    // The zero delay must leave no line: the 300 µs delay's line is last, and the one before it
    // starts with Paramstr(0). The 300 µs delay must also last strictly longer than 300 µs.
    delay_in_microseconds_no_async(0);
    const std::uint64_t start = microsecond_clock();
    delay_in_microseconds_no_async(300);
    EXPECT_GT(microsecond_clock() - start, 300u);
    trace::close();
    const auto lines = kestrel::testing::decode_trace_file(dir.file("delay.out"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(kestrel::testing::without_stamp(lines.back()), "delay_in_microseconds_no_async(300).");
    EXPECT_EQ(kestrel::testing::without_stamp(lines[lines.size() - 2]).rfind("Paramstr(0) = ", 0), 0u);
}

}  // namespace
