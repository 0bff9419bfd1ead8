// SPDX-License-Identifier: MIT
// Finding and binding the probe library, and the calls each operation makes,
// checked against a stand-in library that logs what it gets.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/ftdi_standin.h"
#include "common/temp_dir.h"
#include "support/message_sink.h"
#include "transport/ftdi_library.h"

namespace {

using namespace kestrel::transport::ftdi;

using kestrel::testing::ftdi_standin;
using kestrel::testing::ftdi_standin_dir;
using kestrel::testing::FtdiStandinControls;

// The fixture collects every sink message in messages_ so tests can compare the reports a call
// makes.
class ProbeLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        sink_.set_observer([this](std::string_view text) { messages_.emplace_back(text); });
        library_.set_message_sink(&sink_);
    }

    // The library bound to the complete stand-in, its log cleared, one probe listed.
    void load_complete(std::vector<ProbeEntry> devices = {{"PB0001", "Probe one"}}) {
        // load takes a list of candidate paths; here the list holds only the complete build.
        ASSERT_TRUE(library_.load({ftdi_standin("complete")}));
        ASSERT_TRUE(controls_.ready());
        // Clearing the log and the messages after loading leaves only the calls the test itself
        // makes.
        controls_.reset();
        // Sets the probe list directly; open_device numbers its entries from 1.
        library_.set_devices_for_testing(std::move(devices));
        messages_.clear();
    }

    kestrel::support::MessageSink sink_;
    FtdiLibrary library_;
    FtdiStandinControls controls_;
    std::vector<std::string> messages_;
};

TEST(ProbeLibraryCandidates, OwnFolderComesBeforeTheSystemSearchPath) {
    // The library's own folder comes first, then the bare name for the system search path. An
    // empty folder gives only the bare name.
    EXPECT_EQ(library_candidates("/opt/kx/lib"),
              (std::vector<std::string>{"/opt/kx/lib/libDIDADA1.so", "libDIDADA1.so"}));
    EXPECT_EQ(library_candidates(""), (std::vector<std::string>{"libDIDADA1.so"}));
}

TEST_F(ProbeLibrary, LoadsFromTheOwnFolderFirst) {
    ASSERT_TRUE(library_.load(library_candidates(ftdi_standin_dir("complete"))));
    EXPECT_EQ(library_.path(), ftdi_standin("complete"));
}

TEST_F(ProbeLibrary, FallsBackToTheSystemSearchPath) {
    kestrel::testing::TempDir empty;
    // The empty folder holds no library, so the bare name is what gets loaded.
    ASSERT_TRUE(library_.load(library_candidates(empty.path())));
    EXPECT_EQ(library_.path(), "libDIDADA1.so");
}

TEST_F(ProbeLibrary, ALibraryLackingANameIsPassedOverAndReported) {
    // The incomplete build in the own folder lacks FT_EE_Program, so it is reported and the bare
    // name is loaded next.
    ASSERT_TRUE(library_.load(library_candidates(ftdi_standin_dir("incomplete"))));
    EXPECT_EQ(library_.path(), "libDIDADA1.so");
    EXPECT_EQ(messages_, std::vector<std::string>{"FT_EE_Program not found in K&X USB-FTDI DLL."});
}

TEST_F(ProbeLibrary, WithoutACompleteLibraryEveryCallAnswersTheGuardStatus) {
    // No candidate is complete, so load fails and the library stays unloaded.
    EXPECT_FALSE(library_.load({ftdi_standin("incomplete")}));
    EXPECT_FALSE(library_.loaded());
    library_.set_devices_for_testing({{"PB0001", "Probe one"}});
    messages_.clear();

    // Without a library, each call fails without calling into it: it sets last_status to
    // k_library_missing, reports one message, and returns false or zero.
    EXPECT_FALSE(library_.open_device(1));
    EXPECT_EQ(library_.last_status(), k_library_missing);
    EXPECT_EQ(library_.queue_count(), 0u);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(library_.read(buffer), 0u);
    EXPECT_EQ(library_.write(buffer), 0u);
    EXPECT_EQ(library_.last_status(), k_library_missing);
    EXPECT_EQ(messages_, (std::vector<std::string>{
                             "FT_OpenEx - USB/FTD DLL Not Loaded ...", "FT_GetQueueStatus - USB/FTD DLL Not Loaded ...",
                             "FT_Read - USB/FTD DLL Not Loaded ...", "FT_Write - USB/FTD DLL Not Loaded ..."}));
}

TEST_F(ProbeLibrary, OpensBySerialNumberCutTo49CharactersAndSetsTimeOutsAndLatency) {
    // A 70-character serial, of which only the first 49 characters reach FT_OpenEx.
    const std::string serial = std::string(49, 'S') + "TAIL-BEYOND-THE-LIMIT";
    load_complete({{"PB0001", "Probe one"}, {serial, "Probe two"}});
    ASSERT_TRUE(library_.open_device(2));
    EXPECT_TRUE(library_.is_open());
    // After the open, the time-outs default to 3000 ms in each direction and the latency timer is
    // set to 1.
    EXPECT_EQ(controls_.log(),
              "FT_OpenEx(" + std::string(49, 'S') + ",1)\nFT_SetTimeouts(3000,3000)\nFT_SetLatencyTimer(1)\n");
    EXPECT_EQ(library_.last_status(), FT_OK);
}

TEST_F(ProbeLibrary, OpeningAnotherProbeClosesTheOpenOneFirst) {
    load_complete();
    ASSERT_TRUE(library_.open_device(1, {500, 700}));
    controls_.reset();
    ASSERT_TRUE(library_.open_device(1));
    // The old handle is closed first. Given no time-outs, the second open sets 3000 in each
    // direction, not the earlier 500 and 700.
    EXPECT_EQ(controls_.log(), "FT_Close\nFT_OpenEx(PB0001,1)\nFT_SetTimeouts(3000,3000)\nFT_SetLatencyTimer(1)\n");
}

TEST_F(ProbeLibrary, NumbersOutsideTheListFailWithoutCallingTheLibrary) {
    for (const auto& [devices, number] : std::vector<std::pair<std::vector<ProbeEntry>, int>>{
             {{}, 1}, {{{"PB0001", ""}}, 0}, {{{"PB0001", ""}}, 2}, {{{"PB0001", ""}}, -1}}) {
        load_complete(devices);
        EXPECT_FALSE(library_.open_device(number)) << number;
        EXPECT_EQ(controls_.log(), "") << number;
        EXPECT_FALSE(library_.is_open());
    }
}

TEST_F(ProbeLibrary, AFailedOpenLeavesTheProbeClosedAndIsReported) {
    load_complete();
    // Only FT_OpenEx fails. The log shows that no time-out or latency call follows a failed open.
    controls_.fail("FT_OpenEx", FT_DEVICE_NOT_FOUND);
    EXPECT_FALSE(library_.open_device(1));
    EXPECT_FALSE(library_.is_open());
    EXPECT_EQ(controls_.log(), "FT_OpenEx(PB0001,1)\n");
    EXPECT_EQ(library_.last_status(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(messages_, std::vector<std::string>{"FT_OpenEx - Device Not Found...."});
}

TEST_F(ProbeLibrary, PurgeResetsEmptiesBothDirectionsAndReadsOneUserAreaByte) {
    load_complete();
    // With no probe open, purge makes no calls at all.
    library_.purge();
    EXPECT_EQ(controls_.log(), "") << "nothing to purge while no probe is open";
    ASSERT_TRUE(library_.open_device(1));
    controls_.reset();
    library_.purge();
    // On an open probe, purge resets the device, purges with masks 1 and 2, then reads one
    // user-area byte.
    EXPECT_EQ(controls_.log(), "FT_ResetDevice\nFT_Purge(1)\nFT_Purge(2)\nFT_EE_UARead(1)\n");
}

TEST_F(ProbeLibrary, ReadAndWriteMoveTheBytesTheLibraryReports) {
    load_complete();
    ASSERT_TRUE(library_.open_device(1));
    controls_.reset();
    std::array<std::uint8_t, 4> into{};
    EXPECT_EQ(library_.read(into), 4u);
    // This is the pattern FT_Read writes: 0xA0 plus the index.
    EXPECT_EQ(into, (std::array<std::uint8_t, 4>{0xA0, 0xA1, 0xA2, 0xA3}));
    const std::array<std::uint8_t, 3> frame{0x5B, 1, 2};
    EXPECT_EQ(library_.write(frame), 3u);
    // The first written byte, 0x5B, is logged in decimal as 91.
    EXPECT_EQ(controls_.log(), "FT_Read(4)\nFT_Write(3,first=91)\n");
}

TEST_F(ProbeLibrary, ALibraryClaimingMoreThanAskedIsHeldToTheBuffer) {
    load_complete();
    ASSERT_TRUE(library_.open_device(1));
    // From here on, FT_Read and FT_Write each claim 1000 bytes more than they moved.
    controls_.overclaim(1000);
    std::array<std::uint8_t, 4> buffer{};
    // The reported counts are capped at the 4-byte buffer.
    EXPECT_EQ(library_.read(buffer), 4u);
    EXPECT_EQ(library_.write(buffer), 4u);
}

TEST_F(ProbeLibrary, QueueCountIsZeroWhenTheQueryFails) {
    load_complete();
    ASSERT_TRUE(library_.open_device(1));
    controls_.set_queue(12);
    EXPECT_EQ(library_.queue_count(), 12u);
    // A failed query returns 0 and keeps the failing status in last_status.
    controls_.fail("FT_GetQueueStatus", FT_IO_ERROR);
    EXPECT_EQ(library_.queue_count(), 0u);
    EXPECT_EQ(library_.last_status(), FT_IO_ERROR);
    library_.close();
    controls_.reset();
    controls_.set_queue(12);
    EXPECT_EQ(library_.queue_count(), 0u) << "a closed probe has no handle the library accepts";
}

TEST_F(ProbeLibrary, EachFailureStatusIsReportedWithItsText) {
    // Statuses 1 to 7 each have their own text; any other status, such as 42, is printed as
    // "Status" followed by its number.
    const std::vector<std::pair<FT_STATUS, std::string>> cases = {
        {1, " - Invalid Handle..."},         {2, " - Device Not Found...."},
        {3, " - Device Not Opened..."},      {4, " - General IO Error..."},
        {5, " - Insufficient Resources..."}, {6, " - Invalid Parameter ..."},
        {7, " - USB/FTD DLL Not Loaded ..."}, {42, " - Status 42"}};
    load_complete();
    ASSERT_TRUE(library_.open_device(1));
    for (const auto& [status, text] : cases) {
        controls_.fail("FT_GetQueueStatus", status);
        messages_.clear();
        // The returned count is ignored; only the status and the message are checked.
        library_.queue_count();
        EXPECT_EQ(library_.last_status(), status);
        EXPECT_EQ(messages_, std::vector<std::string>{"FT_GetQueueStatus" + text});
    }
}

TEST_F(ProbeLibrary, UnloadClosesTheOpenProbeFirst) {
    load_complete();
    ASSERT_TRUE(library_.open_device(1));
    controls_.reset();
    library_.unload();
    // Only FT_Close is logged, so the probe is closed before the library is unloaded.
    EXPECT_EQ(controls_.log(), "FT_Close\n");
    EXPECT_FALSE(library_.is_open());
    EXPECT_FALSE(library_.loaded());
}

}  // namespace
