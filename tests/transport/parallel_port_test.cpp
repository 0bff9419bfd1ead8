// SPDX-License-Identifier: MIT
// Parallel port access over a /proc tree the tests build in a temporary folder.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "transport/parallel_port.h"

namespace {

using namespace kestrel::transport::parallel;
namespace fs = std::filesystem;

// Each test gets its own TempDir in root_, and every ParallelPortAccess is built on root_.path(),
// so the ports a test sees are only the parportN folders it creates under sys/dev/parport.
class ParallelPorts : public ::testing::Test {
protected:
    std::string parport() const { return root_.path() + "/sys/dev/parport"; }

    // Writes the text exactly as given, without adding a newline, so a test can hand the reader
    // several numbers, a garbled line or no trailing newline; index 0 becomes the folder parport0.
    void add_port(int index, const std::string& base_addr_text) {
        const std::string folder = parport() + "/parport" + std::to_string(index);
        fs::create_directories(folder);
        std::ofstream(folder + "/base-addr") << base_addr_text;
    }

    kestrel::testing::TempDir root_;
};

// Going by the cases: leading spaces and a missing newline are accepted, and text after the first
// number and a tab is ignored ("888\t1912" gives 888). 65535 is the largest base, so 65536 and the
// twenty-digit value give nothing. Hex, a sign, letters, or a letter stuck to the digits ("888x")
// also give nothing, as do empty and newline-only text.
TEST(ParallelBaseAddress, TheFirstDecimalNumberOfTheFileIsTheBase) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"888\t1912\n", 888}, {" 632\n", 632}, {"956", 956}, {"65535\n", 65535},
        {"", std::nullopt},   {"\n", std::nullopt}, {"0x378\n", std::nullopt}, {"-1\n", std::nullopt},
        {"65536\n", std::nullopt}, {"99999999999999999999\n", std::nullopt}, {"abc\n", std::nullopt},
        {"888x\n", std::nullopt}};
    for (const auto& [text, base] : cases) EXPECT_EQ(parse_base_address(text), base) << '"' << text << '"';
}

// is_wow64 and second_method_available are static and answer false here, while control_check and
// lpt_base on a fresh object report not_available until open_driver succeeds.
TEST_F(ParallelPorts, EverythingAnswersNotAvailableBeforeTheDriverIsOpen) {
    ParallelPortAccess access(root_.path());
    EXPECT_FALSE(ParallelPortAccess::is_wow64());
    EXPECT_EQ(access.control_check(), Status::not_available);
    EXPECT_EQ(access.lpt_base(1).status, Status::not_available);
    EXPECT_FALSE(ParallelPortAccess::second_method_available());
}

// The temporary root has no sys/dev/parport folder at all, so the open fails, driver_open stays
// false, and queries still answer not_available rather than query_failed.
TEST_F(ParallelPorts, WithoutTheKernelDriverTheOpenFails) {
    ParallelPortAccess access(root_.path());
    EXPECT_EQ(access.open_driver(1), Status::open_failed);
    EXPECT_FALSE(access.driver_open());
    EXPECT_EQ(access.lpt_base(1).status, Status::not_available);
}

// The parport folder exists, so only the instance number decides the result: 0, 7 and -1 fail, and
// 6 is accepted. A fresh object is used for each attempt, so no failed open can affect the next
// one.
TEST_F(ParallelPorts, InstancesOutsideOneToSixCannotBeOpened) {
    fs::create_directories(parport());
    for (int instance : {0, 7, -1}) {
        ParallelPortAccess access(root_.path());
        EXPECT_EQ(access.open_driver(instance), Status::open_failed) << instance;
    }
    ParallelPortAccess access(root_.path());
    EXPECT_EQ(access.open_driver(6), Status::success);
}

// LPT1 reads parport0's file, whose first number is 888. LPT2 has a folder without a file, and
// LPT3 has unparsable text, yet both still answer success with base 0. Asking for LPT4 fails as a
// query.
TEST_F(ParallelPorts, BasesComeFromTheFilesAndAbsentOrGarbledPortsReadZero) {
    add_port(0, "888\t1912\n");
    add_port(2, "not a number\n");
    fs::create_directories(parport() + "/parport1");  // a port folder without its base-addr file
    ParallelPortAccess access(root_.path());
    ASSERT_EQ(access.open_driver(1), Status::success);
    EXPECT_EQ(access.control_check(), Status::success);
    std::vector<std::uint16_t> bases;
    for (int lpt = 1; lpt <= 3; ++lpt) {
        const LptBase answer = access.lpt_base(lpt);
        EXPECT_EQ(answer.status, Status::success);
        bases.push_back(answer.base);
    }
    EXPECT_EQ(bases, (std::vector<std::uint16_t>{888, 0, 0}));
    EXPECT_EQ(access.lpt_base(4).status, Status::query_failed);
}

// The first lpt_base reads the table. After the folder is removed, control_check notices and
// fails, but the second lpt_base still answers 888 without reading the files again.
TEST_F(ParallelPorts, TheTableIsReadOnceAndKeptWhenTheDriverGoesAway) {
    add_port(0, "888\n");
    ParallelPortAccess access(root_.path());
    ASSERT_EQ(access.open_driver(1), Status::success);
    EXPECT_EQ(access.lpt_base(1).base, 888);
    fs::remove_all(parport());
    EXPECT_EQ(access.control_check(), Status::control_failed);
    EXPECT_EQ(access.lpt_base(1).base, 888);
}

// Here the folder disappears before any query. The query fails, and status() keeps query_failed.
// Because the table was never marked as read, the next query reads the recreated file and returns
// 632.
TEST_F(ParallelPorts, AQueryAfterTheDriverWentAwayFailsAndLeavesTheTableUnread) {
    add_port(0, "888\n");
    ParallelPortAccess access(root_.path());
    ASSERT_EQ(access.open_driver(1), Status::success);
    fs::remove_all(parport());
    EXPECT_EQ(access.lpt_base(1).status, Status::query_failed);
    EXPECT_EQ(access.status(), Status::query_failed);
    add_port(0, "632\n");
    EXPECT_EQ(access.lpt_base(1).base, 632);
}

}  // namespace
