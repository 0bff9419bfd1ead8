// SPDX-License-Identifier: MIT
// The trace file as a host process leaves it behind when the library unloads.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "common/trace_file.h"

namespace {

using kestrel::testing::decode_trace_file;
using kestrel::testing::read_bytes;
using kestrel::testing::run_program;
using kestrel::testing::TempDir;
using kestrel::testing::without_stamp;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Removes each line's leading time stamp, leaving only the text the library wrote.
std::vector<std::string> plain_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> plain;
    for (const std::string& line : lines) plain.push_back(without_stamp(line));
    return plain;
}

TEST(TraceFile, WholeSessionUntilUnload) {
    TempDir dir;
    const std::string file = dir.file("session.out");
    // Exit code 0 means the child opened the trace. The file is written only when the library
    // unloads as the child ends.
    ASSERT_EQ(run_program(KESTREL_TRACE_CHILD, {file}), 0);

    const std::vector<std::string> lines = decode_trace_file(file);
    // Every line must start with the stamp: eight digits of elapsed time, "r:", then eight digits
    // of absolute time and "a", all inside brackets.
    const std::regex stamp(R"(^\[\d{8}r:\d{8}a\])");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;

    const std::vector<std::string> plain = plain_lines(lines);
    ASSERT_GE(plain.size(), 3u);
    // The first line joins the child's path and its single argument, the trace file name, with one
    // space.
    EXPECT_EQ(plain[0], "CMDLINE = " KESTREL_TRACE_CHILD " " + file);
    EXPECT_EQ(plain[1], "Paramstr(0) = " KESTREL_TRACE_CHILD);
    // The remaining lines must match exactly and in order. Nested calls are indented five spaces
    // per level, and the lines of getFirmwareVersion(0) end with an empty result. "Done." must be
    // the last line.
    EXPECT_THAT(std::vector<std::string>(plain.begin() + 2, plain.end()),
                ElementsAre("KestrelControlSDK DLL Version 8.20.00.00",
                            "CMDLINE : " KESTREL_TRACE_CHILD " " + file,
                            "Result = True",
                            "DEBUGICD : error in keeping routine depth",
                            "External: getFirmwareVersion(kestrelHandle=0)",
                            "     Internal: set_kestrel_handle(kestrelHandle=0)",
                            "          The Kestrel handle is invalid: 0",
                            "          Result = False",
                            "     Result = ",
                            "External: disconnectFromAllKestrels",
                            "Internal: initialize_dll",
                            "Result = 8.20.00.00",
                            "Done."));
}

// The elapsed field is the absolute difference between a line's absolute time and the previous
// line's. The first line is compared with 0, so its elapsed equals its absolute time. For example,
// absolutes 00000100 then 00000130 give an elapsed of 00000030 on the second line.
TEST(TraceFile, ElapsedTimeIsTheDifferenceOfAbsoluteTimes) {
    TempDir dir;
    const std::string file = dir.file("stamps.out");
    ASSERT_EQ(run_program(KESTREL_TRACE_CHILD, {file}), 0);
    const std::regex stamp(R"(^\[(\d{8})r:(\d{8})a\])");
    long previous = 0;
    for (const std::string& line : decode_trace_file(file)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, stamp)) << line;
        const long elapsed = std::stol(match[1]);
        const long absolute = std::stol(match[2]);
        EXPECT_EQ(elapsed, std::labs(absolute - previous)) << line;
        previous = absolute;
    }
}

TEST(TraceFile, ScramblerStartsFreshAndRunsOnAcrossLines) {
    TempDir dir;
    const std::string file = dir.file("bytes.out");
    ASSERT_EQ(run_program(KESTREL_TRACE_CHILD, {file}), 0);
    const std::string bytes = read_bytes(file);
    ASSERT_GE(bytes.size(), 2u);
    // The first byte of the file is the stamp's "[" combined with the start value, which shows the
    // scrambler starts fresh for the file.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0x5B ^ 68);           // "[" against the start value
    // The second byte is expected to come from a leading '0' digit, combined with the "[" before
    // it and the addend 15.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 15 + ('0' ^ '['));    // second byte: addend 15
    // Decoding with one running state gives well-formed lines all the way to
    // the last one, which a per-line restart would garble.
    const std::vector<std::string> lines = decode_trace_file(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(without_stamp(lines.back()), "Done.");
    for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("[")) << line;
}

TEST(TraceFile, DefaultNameInTheCurrentDirectory) {
    TempDir dir;
    // The third argument runs the child in the temporary directory, and "--default" asks for the
    // default trace name there.
    ASSERT_EQ(run_program(KESTREL_TRACE_CHILD, {"--default"}, dir.path()), 0);
    const std::vector<std::string> lines = decode_trace_file(dir.file("KestrelControlSDK_Debug.out"));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(without_stamp(lines.front()), StartsWith("CMDLINE = "));
    EXPECT_EQ(without_stamp(lines.back()), "Done.");
}

TEST(TraceFile, CommandLineOverrideWinsInAnyCase) {
    // The override is recognised in lower, mixed and upper case, and inside an argument that
    // begins with other characters.
    for (const char* parameter : {"-overridedebugoutfilename=", "-OverrideDebugOutFileName=", "/X-OVERRIDEDEBUGOUTFILENAME="}) {
        SCOPED_TRACE(parameter);
        TempDir dir;
        const std::string requested = dir.file("requested.out");
        const std::string overridden = dir.file("overridden.out");
        // The child asks for `requested`, but two override parameters follow on its command line.
        ASSERT_EQ(run_program(KESTREL_TRACE_CHILD, {requested, std::string(parameter) + dir.file("first.out"),
                                                    std::string(parameter) + overridden}),
                  0);
        // The name given to the open-trace call is never used once an override is present.
        EXPECT_FALSE(std::filesystem::exists(requested));
        EXPECT_FALSE(std::filesystem::exists(dir.file("first.out"))) << "the last parameter wins";
        // The file named by the last override must hold a whole session ending in "Done.".
        const std::vector<std::string> lines = decode_trace_file(overridden);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(without_stamp(lines.back()), "Done.");
    }
}

}  // namespace
