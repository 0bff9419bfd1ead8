// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "support/microsecond_clock.h"
#include "support/trace_decoder.h"
#include "support/trace_log.h"

namespace {

using namespace kestrel::support;
using kestrel::testing::decode_trace_file;
using kestrel::testing::TempDir;
using kestrel::testing::without_stamp;
using ::testing::ElementsAre;

// The fake counter returns whatever the test last stored in now. Its frequency of one million
// makes one count equal one microsecond in the stamps.
struct SteppingCounter {
    static inline std::int64_t now = 0;
    static std::int64_t read() { return now; }
    static std::int64_t frequency() { return 1'000'000; }  // one count per microsecond
};

class TraceLog : public ::testing::Test {
protected:
    // The counter is reset and installed before each test so the opening lines are stamped at 0.
    // TearDown closes the trace and installs nullptr so that later tests see the library's own
    // clock.
    void SetUp() override {
        SteppingCounter::now = 0;
        use_counter_source_for_testing(&source_);
    }
    void TearDown() override {
        trace::close();
        use_counter_source_for_testing(nullptr);
    }
    // The lines written after the two opening lines.
    std::vector<std::string> body(const std::string& file) {
        // The first two lines are the ones the library writes on opening. This assumes the file
        // has at least two lines.
        std::vector<std::string> lines = decode_trace_file(file);
        return std::vector<std::string>(lines.begin() + 2, lines.end());
    }

    // The source holds plain function pointers to the static members, so no instance of the
    // counter is needed.
    CounterSource source_{&SteppingCounter::read, &SteppingCounter::frequency};
    TempDir dir_;
};

// enter_routine writes its text at the current depth and then indents what follows by five more
// spaces. The first number in the stamp is the time since the previous line and the second is the
// time itself, each padded to eight digits. For the last line, 123456789012 − 12345678 =
// 123444443334, and taking off 28 × 4294967296 leaves 3185359046. The absolute value 3197704724 is
// 123456789012 with the same multiple taken off.
TEST_F(TraceLog, StampsIndentationAndDepth) {
    const std::string file = dir_.file("shape.out");
    ASSERT_TRUE(trace::open_file(file));
    SteppingCounter::now = 12'345'636;
    trace::enter_routine("External: outer");
    trace::enter_routine("Internal: inner");
    SteppingCounter::now = 12'345'678;
    trace::write_line("deep");
    trace::leave_routine();
    trace::leave_routine();
    SteppingCounter::now = 123'456'789'012;
    trace::write_line("later");
    trace::close();
    EXPECT_THAT(body(file), ElementsAre("[12345636r:12345636a]External: outer",
                                        "[00000000r:12345636a]     Internal: inner",
                                        "[00000042r:12345678a]          deep",
                                        // the absolute time is the low 32 bits of the clock
                                        "[3185359046r:3197704724a]later"));
}

// 40000 lines of roughly 305 bytes make about 12 MB. The peak of buffered_bytes must stay under 1
// MiB, and the file must already hold data before close. Every 997th line and the last are then
// checked for order and content.
TEST_F(TraceLog, ALongTraceKeepsLittleInMemoryAndReadsAsIfWrittenAtClose) {
    const std::string file = dir_.file("long.out");
    ASSERT_TRUE(trace::open_file(file));
    // About 12 MB of lines: far more than may wait in memory.
    const std::string padding(300, '.');
    std::size_t most_buffered = 0;
    for (int n = 0; n < 40'000; ++n) {
        trace::write_line(std::to_string(n) + padding);
        most_buffered = std::max(most_buffered, trace::buffered_bytes());
    }
    EXPECT_LT(most_buffered, 1024u * 1024u);
    EXPECT_GT(std::filesystem::file_size(file), 0u) << "batches reach the file while tracing goes on";
    trace::close();
    EXPECT_EQ(trace::buffered_bytes(), 0u);
    const std::vector<std::string> lines = body(file);
    ASSERT_EQ(lines.size(), 40'000u);
    for (int n = 0; n < 40'000; n += 997) EXPECT_EQ(without_stamp(lines[n]), std::to_string(n) + padding);
    EXPECT_EQ(without_stamp(lines.back()), "39999" + padding);
}

// A leave at depth 0 writes an error line instead of going negative. The next line is therefore
// not indented.
TEST_F(TraceLog, UnbalancedLeaveIsReportedAndDepthStaysZero) {
    const std::string file = dir_.file("depth.out");
    ASSERT_TRUE(trace::open_file(file));
    trace::leave_routine();
    EXPECT_EQ(trace::routine_depth(), 0);
    trace::write_line("still at the margin");
    trace::close();
    const auto lines = body(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(without_stamp(lines[0]), "DEBUGICD : error in keeping routine depth");
    EXPECT_EQ(without_stamp(lines[1]), "still at the margin");
}

// With no file open, writes and routine calls do nothing and close is harmless. The directory
// staying empty shows that no file was created either.
TEST_F(TraceLog, NothingIsWrittenOrCreatedWhileOff) {
    trace::write_line("dropped");
    trace::enter_routine("External: dropped");
    trace::leave_routine();
    trace::close();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Opening a second file first writes a line into the old one naming the new file, and then closes
// the old one.
TEST_F(TraceLog, OpeningASecondFileClosesTheFirst) {
    const std::string first = dir_.file("first.out");
    const std::string second = dir_.file("second.out");
    ASSERT_TRUE(trace::open_file(first));
    trace::write_line("for the first");
    ASSERT_TRUE(trace::open_file(second));
    trace::write_line("for the second");
    trace::close();
    auto plain = [](std::vector<std::string> lines) {
        for (auto& line : lines) line = without_stamp(line);
        return lines;
    };
    EXPECT_THAT(plain(body(first)), ElementsAre("for the first", "Opening new debug file = " + second));
    EXPECT_THAT(plain(body(second)), ElementsAre("for the second"));
}

// While suppression is on, write_line drops its text. Turning it off restores normal writing.
TEST_F(TraceLog, SuppressedLinesAreDropped) {
    const std::string file = dir_.file("suppressed.out");
    ASSERT_TRUE(trace::open_file(file));
    trace::set_suppressed(true);
    trace::write_line("device buffer text");
    trace::set_suppressed(false);
    trace::write_line("kept");
    trace::close();
    const auto lines = body(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(without_stamp(lines[0]), "kept");
}

// A path whose folder does not exist makes open_file return false and leaves tracing off.
TEST_F(TraceLog, UnwritableFileLeavesTracingOff) {
    EXPECT_FALSE(trace::open_file(dir_.file("no/such/folder/trace.out")));
    EXPECT_FALSE(trace::on());
}

// The output is "$" followed by comma-separated hex pairs, and a null pointer or zero length gives
// just "$". With false, anything past 16 bytes is cut and marked with "...". With true, all 17
// bytes are written: one dollar sign, 34 digits and 16 commas make 51 characters.
TEST(ByteDump, Shapes) {
    const std::uint8_t three[] = {0x01, 0xAB, 0xFF};
    std::uint8_t twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(trace::byte_dump(three, 3, false), "$01,AB,FF");
    EXPECT_EQ(trace::byte_dump(nullptr, 3, true), "$");
    EXPECT_EQ(trace::byte_dump(three, 0, true), "$");
    EXPECT_EQ(trace::byte_dump(twenty, 20, false), "$00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F...");
    EXPECT_EQ(trace::byte_dump(twenty, 16, false), "$00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F");
    EXPECT_EQ(trace::byte_dump(twenty, 17, true).size(), 1u + 17 * 3 - 1);
}

// "[ThreadID=123456]" is 17 characters, so any tag at least that long has room for a six-digit id.
TEST(ThreadTag, RightAlignedToSixCharacters) {
    EXPECT_THAT(trace::thread_tag(), ::testing::MatchesRegex(R"(\[ThreadID= *[0-9]+\])"));
    const std::string tag = trace::thread_tag();
    EXPECT_GE(tag.size(), std::string("[ThreadID=123456]").size());
}

// The scrambler carries state from byte to byte. A decoder fed the same stream must stay in step
// with the coder over 40 passes, while its internal addend wraps. The two checks on a fresh coder
// pin the exact output, and show that the second byte depends on the first.
TEST(Scrambler, RoundTripsAndRunsOn) {
    trace::Scrambler coder;
    trace::Scrambler decoder;
    const std::string text = "[00000042r:12345678a]External: version\r\n";
    for (int pass = 0; pass < 40; ++pass) {  // the addend wraps several times
        for (char c : text) {
            const auto coded = coder.scramble(static_cast<std::uint8_t>(c));
            ASSERT_EQ(decoder.unscramble(coded), static_cast<std::uint8_t>(c));
        }
    }
    trace::Scrambler fresh;
    EXPECT_EQ(fresh.scramble('['), 0x5B ^ 68);
    EXPECT_EQ(fresh.scramble('0'), 15 + ('0' ^ '['));
}

// The tool reads a file in pieces; a cut between CR and LF, or inside a
// line, must not change the lines it prints.
TEST(TraceDecoder, LinesComeBackWhereverTheFileIsCut) {
    // The text mixes CRLF, bare LF, an empty line and a last line with no terminator. Every cut
    // from 0 to the full length is tried, including the empty first piece and the empty second
    // piece. finish must hand over the unterminated last line.
    const std::string plain = "one\r\ntwo\nthree\r\n\r\nlast without end";
    trace::Scrambler coder;
    std::vector<std::uint8_t> coded;
    for (char c : plain) coded.push_back(coder.scramble(static_cast<std::uint8_t>(c)));
    const std::vector<std::string> expected{"one", "two", "three", "", "last without end"};
    for (std::size_t cut = 0; cut <= coded.size(); ++cut) {
        std::vector<std::string> lines;
        const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
        trace::TraceDecoder decoder;
        decoder.feed(std::span(coded).first(cut), keep);
        decoder.feed(std::span(coded).subspan(cut), keep);
        decoder.finish(keep);
        EXPECT_EQ(lines, expected) << "cut at " << cut;
    }
}

// What kestrelctl trace and kestrel-trace accept: a file the library wrote,
// and not one of the files a technician may hand them by mistake.
TEST_F(TraceLog, OnlyATraceFileLooksLikeOne) {
    // The written line carries an escape byte. The check must accept the file and leave the stream
    // at its start, so decoding yields both opening lines and this one.
    const std::string file = dir_.file("session.out");
    ASSERT_TRUE(trace::open_file(file));
    trace::write_line("External: countKestrelImages(kestrelHandle=1) Evil\x1b[2J");
    trace::close();
    std::ifstream trace_file(file, std::ios::binary);
    EXPECT_TRUE(trace::looks_like_trace(trace_file));
    std::vector<std::string> lines;
    ASSERT_TRUE(trace::decode_stream(trace_file, [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_EQ(lines.size(), 3u) << "the check leaves the stream at its start";

    // The noise is a fixed byte pattern. None of the empty input, plain text, noise or 4096 zero
    // bytes may pass as a trace.
    std::string noise;
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 151 + 7) % 256));
    for (const std::string& other : {std::string(), std::string("plain text\nof a log file\n"), noise,
                                     std::string(4096, '\0')}) {
        std::istringstream stream(other);
        EXPECT_FALSE(trace::looks_like_trace(stream)) << other.size() << " bytes";
    }
}

}  // namespace
