// SPDX-License-Identifier: MIT
// Finding and binding the USB driver access library: the search order of the
// two file names, a library lacking a required function passed over, and the
// guard values every call answers while none is bound.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "transport/usb_driver.h"

namespace {

using namespace kestrel::transport::usb;

std::string standin(const char* form, const char* file) {
    return std::string(KESTREL_USB_STANDIN_DIR) + "/" + form + "/" + file;
}

// The newer file name comes first, tried in the given folder and then bare, which leaves the
// search to the dynamic loader. After that the older name is tried the same two ways.
TEST(UsbDriver, CandidatesTryTheNewerNameFirstOwnFolderBeforeTheSystemPath) {
    EXPECT_EQ(driver_candidates("/opt/kx/lib"),
              (std::vector<std::string>{"/opt/kx/lib/libKXUSBMGR2.so", "libKXUSBMGR2.so", "/opt/kx/lib/libKXUSBMGR.so",
                                        "libKXUSBMGR.so"}));
}

TEST(UsbDriver, ALibraryLackingARequiredFunctionIsPassedOver) {
    kestrel::testing::TempDir empty;
    UsbDriver driver;
    EXPECT_TRUE(driver.load({empty.file("libKXUSBMGR2.so"), standin("incomplete", "libKXUSBMGR2.so"),
                             standin("complete", "libKXUSBMGR.so")}));
    EXPECT_EQ(driver.last_tried(), standin("complete", "libKXUSBMGR.so"));
    void* handle = nullptr;
    EXPECT_EQ(driver.init(&handle, nullptr, 0, nullptr, "", 1), 0x5A5A0001u);
    DWORD done = 0;
    EXPECT_EQ(driver.transfer_bulk(nullptr, 0x02, 0, 0, nullptr, 256, &done, 10), 0x5A5A0004u);
    EXPECT_EQ(done, 256u);
    EXPECT_EQ(driver.status_text(WDU_STATUS_TIMEOUT_EXPIRED), "Time-out expired");
}

// When nothing binds, last_tried still names the last attempt. init answers k_driver_missing, the
// other status calls answer 0, status_text is empty, and uninit does nothing.
TEST(UsbDriver, WithoutAUsableLibraryEveryCallAnswersItsGuardValue) {
    UsbDriver driver;
    EXPECT_FALSE(driver.load({standin("incomplete", "libKXUSBMGR2.so")}));
    EXPECT_FALSE(driver.loaded());
    EXPECT_EQ(driver.last_tried(), standin("incomplete", "libKXUSBMGR2.so"));
    void* handle = nullptr;
    EXPECT_EQ(driver.init(&handle, nullptr, 0, nullptr, "", 1), k_driver_missing);
    EXPECT_EQ(driver.set_interface(nullptr, 0, 0), 0u);
    EXPECT_EQ(driver.reset_pipe(nullptr, 0x81), 0u);
    DWORD done = 7;
    EXPECT_EQ(driver.transfer_bulk(nullptr, 0x81, 1, 0, nullptr, 256, &done, 10), 0u);
    EXPECT_EQ(driver.status_text(1), "");
    driver.uninit(nullptr);
}

}  // namespace
