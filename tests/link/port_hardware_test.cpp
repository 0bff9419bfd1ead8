// SPDX-License-Identifier: MIT
// The hardware the port manager gets by default: FTDI-class probes through
// the probe library (a stand-in here) and parallel ports from the kernel's
// parport entries (a /proc tree in a temporary folder here).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ftdi_standin.h"
#include "link/ftdi_probe_part.h"
#include "link/parallel_port_adapter.h"
#include "port_test_support.h"

namespace {

using namespace kestrel;
using namespace kestrel::link::ports;
namespace fs = std::filesystem;

// Info types 1 and 3 give the serial text, and types 2 and 99 give the description. Type 0, type 4
// and numbers outside 1 to 2 give an empty string.
TEST(FtdiProbePart, InfoTypesGiveTheSerialTextOrTheDescription) {
    transport::ftdi::FtdiLibrary library;
    library.set_devices_for_testing({{"PB0001", "Probe one"}, {"PB0002", "Probe two"}});
    const link::FtdiProbePart part(library);
    EXPECT_EQ(part.count(), 2);
    struct Case {
        int number;
        int info_type;
        const char* text;
    };
    const Case cases[] = {{2, 1, "PB0002"}, {2, 3, "PB0002"}, {2, 2, "Probe two"}, {2, 99, "Probe two"},
                          {2, 4, ""},       {2, 0, ""},       {0, 1, ""},          {3, 2, ""}};
    for (const Case& c : cases) EXPECT_EQ(part.info(c.number, c.info_type), c.text) << c.number << "/" << c.info_type;
}

// The library gets a device list but is never loaded. So the open fails, the part reports an
// error, reopen has no earlier open to repeat and the write is refused.
TEST(FtdiProbePart, WithoutTheLibraryOpensFailAndThePortReadsAsFaulty) {
    transport::ftdi::FtdiLibrary library;
    library.set_devices_for_testing({{"PB0001", "Probe one"}});
    link::FtdiProbePart part(library);
    EXPECT_FALSE(part.open(1, 3000, 3000));
    EXPECT_TRUE(part.error());
    EXPECT_FALSE(part.reopen()) << "nothing was ever open";
    const std::uint8_t frame[] = {1, 2};
    EXPECT_FALSE(part.write(frame));
}

// The fixture's port manager keeps the hardware the library has by default,
// over the fixture's own transports (and so its own probe library binding).
class DefaultPortHardware : public kestrel::testing::PortManagerFixture {};

TEST_F(DefaultPortHardware, AListedFtdiProbeOpensAsAWayfinderPortThroughTheProbeLibrary) {
    transport::ftdi::FtdiLibrary& library = transports_.ftdi;
    // Loading from ftdi_standin("complete") makes the library answer calls. The controls read and
    // script what it is called with, and reset drops calls made before the test.
    ASSERT_TRUE(library.load({kestrel::testing::ftdi_standin("complete")}));
    library.set_devices_for_testing({{"PB0001", "Wayfinder FTDI"}});
    const kestrel::testing::FtdiStandinControls controls;
    ASSERT_TRUE(controls.ready());
    controls.reset();

    ports_.ensure_port_table();
    // Port 21 is the first Wayfinder USB entry, and its unique id is the listed device's serial
    // text.
    ASSERT_EQ(ports_.wayfinder_usb_count(), 1);
    EXPECT_EQ(ports_.port_record(21).unique_id, "PB0001");
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 21));
    EXPECT_EQ(link_.port_class(), link::PortClass::ftdi);
    // The port name comes from the device description, not the serial text.
    EXPECT_EQ(ports_.current_port_name(), "Wayfinder FTDI");

    // set_queue sets the count the queue query reports, and unread_count hands that count on.
    controls.set_queue(5);
    EXPECT_EQ(link_.wayfinder_port().unread_count(), 5u);
    EXPECT_FALSE(link_.wayfinder_port().port_error());
    const std::uint8_t frame[] = {0x5B, 0, 0, 1, 7};
    EXPECT_TRUE(link_.wayfinder_port().write_frame(frame, 1000, true));
    ports_.close_port(link_);
    // The log follows call order: open by serial, the two 3000 ms time-outs given to open, latency
    // 1, the queue query, a write of the five-byte frame (first byte 0x5B, which is 91), then the
    // close.
    EXPECT_EQ(controls.log(),
              "FT_OpenEx(PB0001,1)\nFT_SetTimeouts(3000,3000)\nFT_SetLatencyTimer(1)\nFT_GetQueueStatus\n"
              "FT_Write(5,first=91)\nFT_Close\n");
}

// With no probe library loaded, no FTDI device is listed and port 21 is absent.
TEST_F(DefaultPortHardware, ByDefaultNoFtdiProbeIsListed) {
    ports_.ensure_port_table();
    EXPECT_EQ(ports_.wayfinder_usb_count(), 0);
    EXPECT_FALSE(ports_.port_present(21));
}

class ParallelAdapter : public kestrel::testing::PortManagerFixture {
protected:
    // Writes base-addr under sys/dev/parport/parportN below the temporary folder, which
    // ParallelPortAccess takes as its root.
    void add_port(int index, const std::string& base_addr_text) {
        const std::string folder = proc_.path() + "/sys/dev/parport/parport" + std::to_string(index);
        fs::create_directories(folder);
        std::ofstream(folder + "/base-addr") << base_addr_text;
    }

    kestrel::testing::TempDir proc_;
};

TEST_F(ParallelAdapter, KernelParportBasesBecomeTheLptPorts) {
    // Only the first number of a base-addr line is kept. parport1 is missing, so its slot reads 0,
    // and parportN becomes LPT(N+1).
    add_port(0, "888\t1912\n");
    add_port(2, "632\n");
    transport::parallel::ParallelPortAccess access(proc_.path());
    link::ParallelPortAdapter adapter(access);
    EXPECT_EQ(adapter.lpt_bases(), (std::vector<std::uint16_t>{888, 0, 632}));
    EXPECT_FALSE(adapter.second_method_lpt_bases());
    EXPECT_FALSE(adapter.pci_card(1));

    ports_.use_parallel_port_driver(&adapter);
    ports_.ensure_port_table();
    EXPECT_EQ(ports_.port_record(1).base_address, 888);
    EXPECT_EQ(ports_.port_record(1).unique_id, "LPT1");
    EXPECT_FALSE(ports_.port_present(2)) << "no base from the kernel and none in the registry";
    EXPECT_EQ(ports_.port_record(3).base_address, 632);
    EXPECT_FALSE(ports_.port_present(11)) << "no PCI cards";
}

// The empty folder has no parport entries, so no base is found and ports 1 to 19 stay absent.
TEST_F(ParallelAdapter, WithoutTheKernelDriverNoParallelPortIsListed) {
    transport::parallel::ParallelPortAccess access(proc_.path());
    link::ParallelPortAdapter adapter(access);
    EXPECT_TRUE(adapter.lpt_bases().empty());
    ports_.use_parallel_port_driver(&adapter);
    ports_.ensure_port_table();
    for (int port = 1; port <= 19; ++port) EXPECT_FALSE(ports_.port_present(port)) << port;
}

}  // namespace
