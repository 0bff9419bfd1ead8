// SPDX-License-Identifier: MIT
// Programmers on USB through the exports: the simulator plays them behind
// the driver test double, which this process loads in place of the real
// driver library. The same session runs over UDP, over USB with standard
// frames and over USB with meridian frames, and must come out the same.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/autodetected.h"
#include "common/temp_dir.h"
#include "image_maker.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::sim::StoredImage;
using Clock = std::chrono::steady_clock;

// Feature selector given to kestrelSpecialFeatures in SetUp together with the home folder under
// the driver double's directory; SetUp stops the test unless that call returns 1.
constexpr std::uint32_t k_home_path = 0x58006000;

// One transport a session runs over. The firmware release matters only when usb is set: 0x0100 and
// 2323 tell the "usb" case from the "usb_meridian" case, and UDP cases leave it 0.
struct Medium {
    const char* name;
    bool usb;
    std::uint16_t firmware;  // the USB descriptor's release number
};

// Names the case in test output rather than dumping the struct's bytes.
void PrintTo(const Medium& medium, std::ostream* out) { *out << medium.name; }

// The identity is fixed at model 13 and firmware "4.10", which the tests read back. A network
// address is set only for UDP media, so a USB programmer has none unless a test adds one
// afterwards.
ProgrammerConfig programmer(const std::string& name, const Medium& medium, const std::string& ip = "127.0.0.2") {
    ProgrammerConfig config;
    config.identity.name = name;
    config.identity.model_code = 13;
    config.identity.firmware_version = "4.10";
    config.usb.enabled = medium.usb;
    config.usb.firmware = medium.firmware;
    if (!medium.usb) config.ip = ip;
    return config;
}

// Every test is a process of its own: the driver library is looked for once
// per process, here in the double's folder (the folder of the home path).
class UsbSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own registry file and USB socket inside a fresh temporary folder, so
        // no state carries over between tests.
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        sim_.serve_usb(dir_.file("usb.socket"));
        setenv("KESTREL_USB_SIM_SOCKET", dir_.file("usb.socket").c_str(), 1);
        const std::string home = std::string(KESTREL_USB_DOUBLE_DIR) + "/home";
        // The const_cast only satisfies the export's non-const parameter; `home` lives until the
        // end of SetUp, so the pointer stays valid through the call.
        ASSERT_EQ(kestrelSpecialFeatures(k_home_path, 0, 0, 0, 0, const_cast<char*>(home.c_str()), nullptr), 1);
    }
    // TearDown runs before the members are destroyed, so every connection is dropped while the
    // simulator is still serving.
    void TearDown() override { disconnectFromAllKestrels(); }

    // Declared before sim_, so it is destroyed after it: the simulator stops before the folder
    // that holds its socket goes away.
    kestrel::testing::TempDir dir_;
    Simulator sim_;
};

class SessionOverEachMedium : public UsbSession, public ::testing::WithParamInterface<Medium> {};

TEST_P(SessionOverEachMedium, ImagesRunErrorsAndDynamicDataComeOutTheSame) {
    const Medium& medium = GetParam();
    ProgrammerConfig config = programmer("Line1", medium);
    // Images are numbered from 1, so the description of number 2 is "internal image 2", and an
    // added image becomes number 3.
    for (int i = 1; i <= 2; ++i) config.device.internal_images.push_back(StoredImage{"internal image " + std::to_string(i)});
    // The status check reports not-finished twice before reporting 1, so the loop below must count
    // exactly two polls; its cap of 50 keeps a stuck status from looping forever.
    config.device.plan.busy_polls = 2;
    config.device.plan.error_code = 0x0042;
    config.device.json.error_descriptions[0x42] = "Target did not answer";
    const int id = sim_.add_programmer(config);

    // A USB programmer is addressed by its port name and a UDP one by its address; either way the
    // first connection gets handle 1.
    const int32_t h = connectToKestrel(medium.usb ? "USB1" : "127.0.0.2");
    ASSERT_EQ(h, 1);
    EXPECT_STREQ(getFirmwareVersion(h), "4.10");
    EXPECT_EQ(countKestrelImages(h), 2);
    EXPECT_STREQ(getImageDescription(h, 2), "internal image 2");

    kestrel::image_maker::ImageSpec spec;
    spec.description = "Added image";
    // Three blocks of 5000, 5700 and 6400 bytes, each pattern seeded with its block index.
    for (std::uint32_t b = 0; b < 3; ++b) spec.blocks.push_back(kestrel::image_maker::pattern(5000 + 700 * b, b));
    const std::string file = dir_.file("added.img");
    ASSERT_TRUE(kestrel::image_maker::write_image_file(file, spec));
    EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 3);
    EXPECT_EQ(countKestrelImages(h), 3);
    EXPECT_STREQ(getImageDescription(h, 3), "Added image");

    ASSERT_TRUE(startImageExecution(h, 3));
    int polls = 0;
    while (checkKestrelExecutionStatus(h) != 1 && polls < 50) ++polls;
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(getNumberOfErrors(h), 1);
    EXPECT_EQ(getErrorCode(h, 1), 0x42);
    EXPECT_STREQ(getDescriptionOfErrorCode(h, 0x42), "Target did not answer");

    std::vector<uint8_t> written(300);
    // Each byte is i*7+1 cut to 8 bits: for example i = 37 gives 260, stored as 4. The same 300
    // bytes are then read back from 0x2000 and compared.
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(startDynamicDataProgram(h, 0x2000, static_cast<uint16_t>(written.size()), written.data()));
    std::vector<uint8_t> read(written.size());
    ASSERT_TRUE(dynamicReadBytes(h, 0x2000, static_cast<uint16_t>(read.size()), read.data()));
    EXPECT_EQ(read, written);

    // A USB medium must have carried frames with none rejected, and the UDP case must not touch
    // USB at all.
    const kestrel::sim::Counters counters = sim_.counters(id);
    if (medium.usb) {
        EXPECT_GT(counters.usb_frames, 0u);
        EXPECT_EQ(counters.usb_bad_frames, 0u);
    } else {
        EXPECT_EQ(counters.usb_frames, 0u);
    }
}

// The name generator makes the case names udp, usb and usb_meridian instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(Media, SessionOverEachMedium,
                         ::testing::Values(Medium{"udp", false, 0}, Medium{"usb", true, 0x0100},
                                           Medium{"usb_meridian", true, 2323}),
                         [](const ::testing::TestParamInfo<Medium>& info) { return info.param.name; });

TEST_F(UsbSession, AutodetectionListsUsbProgrammersFirst) {
    const Medium usb{"usb", true, 0x0100};
    const Medium udp{"udp", false, 0};
    sim_.add_programmer(programmer("Bench", usb));
    sim_.add_programmer(programmer("Alpha", udp, "127.0.0.2"));
    sim_.add_programmer(programmer("Bravo", udp, "127.0.0.3"));
    // USB programmers come first and carry no address; the ethernet ones follow in address order,
    // numbered ETHERNET1 and ETHERNET2.
    kestrel::testing::expect_autodetected({
        {"", "Bench", "USB1"},
        {"127.0.0.2", "Alpha", "ETHERNET1"},
        {"127.0.0.3", "Bravo", "ETHERNET2"},
    });
    // The programmer is named "Bench", so the lowercase serial text still has to find it.
    EXPECT_EQ(connectToKestrel("bench"), 1) << "a USB programmer answers to its serial text";
    EXPECT_EQ(connectToKestrel("USB1"), 1) << "and to its port name, with the same handle";
    // Bravo is the second distinct programmer connected, so it gets handle 2.
    EXPECT_EQ(connectToKestrel("ETHERNET2"), 2);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    EXPECT_STREQ(getFirmwareVersion(2), "4.10");
    EXPECT_STREQ(getFirmwareVersion(1), "4.10") << "switching back selects the USB device again";
}

TEST_F(UsbSession, ADetachedProgrammerLosesContactAndConnectsAgainOnceBack) {
    const int id = sim_.add_programmer(programmer("Line1", Medium{"usb", true, 0x0100}));
    ASSERT_EQ(connectToKestrel("USB1"), 1);
    EXPECT_EQ(countKestrelImages(1), 0);
    EXPECT_EQ(getNumberOfErrors(1), 0);

    // After detaching, a call must still return promptly: the count comes back as 0 and error -9
    // is recorded instead of the call hanging.
    sim_.usb_detach(id);
    const auto start = Clock::now();
    EXPECT_EQ(countKestrelImages(1), 0);
    EXPECT_EQ(getErrorCode(1, 1), -9);
    // Bounded by the exchange time-out of 5 s with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, 30s);

    sim_.usb_attach(id);
    // Connecting again after attach gives back handle 1, and the error list recorded while
    // detached is empty again.
    EXPECT_EQ(connectToKestrel("USB1"), 1);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    EXPECT_EQ(getNumberOfErrors(1), 0);
}

TEST_F(UsbSession, OlderConnectFindsAUsbProgrammerByTheAddressItReports) {
    ProgrammerConfig config = programmer("Line1", Medium{"usb", true, 0x0100});
    // The same programmer is also given an address on the network, so the older connect call can
    // find it by that address.
    config.ip = "127.0.0.5";  // also on the network: the address it reports over USB
    const int id = sim_.add_programmer(config);
    const int32_t h = connect_to_kestrelarcion(5, 1, "127.0.0.5");
    ASSERT_EQ(h, 1);
    // The frame count is taken after connecting, so any growth by the next call proves that the
    // query went over USB.
    const std::uint64_t frames = sim_.counters(id).usb_frames;
    EXPECT_STREQ(getFirmwareVersion(h), "4.10");
    EXPECT_GT(sim_.counters(id).usb_frames, frames) << "the connection runs over USB";
    EXPECT_EQ(connect_to_kestrelarcion(5, 2, "Line1"), h) << "by serial text: the same connection";
    // An address no programmer reports yields handle 0, and the failure code can then be read
    // through handle 0.
    EXPECT_EQ(connect_to_kestrelarcion(5, 1, "127.0.0.9"), 0);
    EXPECT_EQ(getErrorCode(0, 1), -3);
}

TEST_F(UsbSession, AResetProgrammerIsOpenedAgainWhenItComesBack) {
    ProgrammerConfig config = programmer("Line1", Medium{"usb", true, 0x0100});
    // The programmer stays away for a full second after a reset. The firmware and error checks
    // that follow pass only if the same handle is opened again once it returns.
    config.identity.reset_duration = 1000ms;
    const int id = sim_.add_programmer(config);
    const int32_t h = connectToKestrel("USB1");
    ASSERT_EQ(h, 1);
    EXPECT_TRUE(resetKestrel(h, 100));
    EXPECT_EQ(sim_.counters(id).resets, 1u);
    EXPECT_STREQ(getFirmwareVersion(h), "4.10");
    EXPECT_EQ(getNumberOfErrors(h), 0);
}

}  // namespace
