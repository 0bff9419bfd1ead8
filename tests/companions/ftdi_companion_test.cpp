// SPDX-License-Identifier: MIT
// The probe library companion as the SDK binds it: every name is there, and
// on a machine without a probe every call fails with a status, never a crash.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d2xx.h"
#include "platform/dynamic_library.h"
#include "support/message_sink.h"
#include "transport/ftdi_library.h"

namespace {

using namespace kestrel;

TEST(FtdiCompanion, TheSdkBindsEveryNameAndFindsNoProbeWhereNoneIsAttached) {
    std::vector<std::string> messages;
    support::MessageSink sink;
    sink.set_observer([&](std::string_view text) { messages.emplace_back(text); });
    transport::ftdi::FtdiLibrary library;
    library.set_message_sink(&sink);
    ASSERT_TRUE(library.load({KESTREL_DIDADA1_PATH}));
    library.set_devices_for_testing({{"KX-NO-SUCH-PROBE", "absent"}});
    EXPECT_FALSE(library.open_device(1));
    EXPECT_EQ(library.last_status(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(messages, std::vector<std::string>{"FT_OpenEx - Device Not Found...."});
    EXPECT_EQ(library.queue_count(), 0u);
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(library.read(buffer), 0u);
    EXPECT_EQ(library.write(buffer), 0u);
    EXPECT_EQ(library.last_status(), FT_INVALID_HANDLE);
}

class CompanionCalls : public ::testing::Test {
protected:
    template <typename Function>
    Function* bound(const char* name) {
        return reinterpret_cast<Function*>(library_.symbol(name));
    }
    platform::DynamicLibrary library_ = platform::DynamicLibrary::open(KESTREL_DIDADA1_PATH);
};

TEST_F(CompanionCalls, HandlesItNeverGaveOutAreRefused) {
    ASSERT_TRUE(library_.loaded());
    int not_a_probe = 0;
    std::uint32_t count = 99;
    std::uint8_t byte = 0;
    EXPECT_EQ(bound<decltype(FT_Close)>("FT_Close")(&not_a_probe), FT_INVALID_HANDLE);
    EXPECT_EQ(bound<decltype(FT_Close)>("FT_Close")(nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(bound<decltype(FT_GetQueueStatus)>("FT_GetQueueStatus")(&not_a_probe, &count), FT_INVALID_HANDLE);
    EXPECT_EQ(bound<decltype(FT_Read)>("FT_Read")(&not_a_probe, &byte, 1, &count), FT_INVALID_HANDLE);
    EXPECT_EQ(bound<decltype(FT_Purge)>("FT_Purge")(&not_a_probe, FT_PURGE_RX), FT_INVALID_HANDLE);
    EXPECT_EQ(bound<decltype(FT_EE_UARead)>("FT_EE_UARead")(&not_a_probe, &byte, 1, &count), FT_INVALID_HANDLE);
}

TEST_F(CompanionCalls, OpenAndListCheckTheirArguments) {
    ASSERT_TRUE(library_.loaded());
    auto* open_ex = bound<decltype(FT_OpenEx)>("FT_OpenEx");
    auto* list = bound<decltype(FT_ListDevices)>("FT_ListDevices");
    char serial[] = "KX-NO-SUCH-PROBE";
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(open_ex(serial, FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(open_ex(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(open_ex(serial, 4, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(open_ex(serial, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);

    std::uint32_t count = 99;
    EXPECT_EQ(list(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    char text[FT_LIST_TEXT_BYTES] = "unchanged";
    EXPECT_EQ(list(reinterpret_cast<void*>(std::uintptr_t{0}), text, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
              FT_DEVICE_NOT_FOUND);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(list(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    EXPECT_EQ(list(&count, nullptr, 0), FT_INVALID_PARAMETER);
}

TEST_F(CompanionCalls, WhatTheSdkNeverCallsIsNotSupported) {
    ASSERT_TRUE(library_.loaded());
    int not_a_probe = 0;
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(bound<decltype(FT_Open)>("FT_Open")(0, &handle), FT_NOT_SUPPORTED);
    EXPECT_EQ(bound<decltype(FT_SetBaudRate)>("FT_SetBaudRate")(&not_a_probe, 115200), FT_NOT_SUPPORTED);
    EXPECT_EQ(bound<decltype(FT_SetDtr)>("FT_SetDtr")(&not_a_probe), FT_NOT_SUPPORTED);
    EXPECT_EQ(bound<decltype(FT_EE_Program)>("FT_EE_Program")(&not_a_probe, nullptr), FT_NOT_SUPPORTED);
}

}  // namespace
