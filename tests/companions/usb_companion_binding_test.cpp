// SPDX-License-Identifier: MIT
// The transport's own binder takes the USB driver companion as a complete
// driver library and reads its status texts through it.
#include <gtest/gtest.h>

#include "transport/usb_driver.h"

namespace {

using kestrel::transport::usb::UsbDriver;

TEST(UsbCompanionBinding, TheTransportBindsEveryFunctionItNeeds) {
    UsbDriver driver;
    ASSERT_TRUE(driver.load({KESTREL_USB_COMPANION}));
    EXPECT_EQ(driver.status_text(WDU_STATUS_TIMEOUT_EXPIRED), "Time-out expired");
    EXPECT_FALSE(driver.status_text(0x7777u).empty());
}

}  // namespace
