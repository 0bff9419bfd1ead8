// SPDX-License-Identifier: MIT
// The frame's failure paths as a host sees them through the exported functions.
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"

namespace {

// One exported function that takes a handle. name is used only to label failures.
struct HandleExport {
    const char* name;
    // Calls the export with the handle and says whether it returned its failure value.
    std::function<bool(int32_t)> fails_with;
};

// Only a non-null empty string counts as the text failure value; a null return does not.
bool empty_text(const char* text) { return text != nullptr && text[0] == '\0'; }

// Each entry calls one export with harmless arguments and checks its documented failure value: 0,
// an empty string, nullptr, 0xEEEE or 0xEEEEEEEE.
const HandleExport k_handle_exports[] = {
    {"countKestrelImages", [](int32_t h) { return countKestrelImages(h) == 0; }},
    {"count_kestrelarcion_images", [](int32_t h) { return count_kestrelarcion_images(h) == 0; }},
    {"getImageDescription", [](int32_t h) { return empty_text(getImageDescription(h, 1)); }},
    {"get_image_description", [](int32_t h) { return empty_text(get_image_description(h, 1)); }},
    {"addKestrelImage", [](int32_t h) { return addKestrelImage(h, 1, 0, "image.sap") == 0; }},
    {"add_image_to_kestrel", [](int32_t h) { return add_image_to_kestrel(h, "image.sap") == 0; }},
    {"update_image_with_file", [](int32_t h) { return update_image_with_file(h, "image.sap") == 0; }},
    {"eraseKestrelImage", [](int32_t h) { return eraseKestrelImage(h, 1) == 0; }},
    {"erase_all_kestrel_images", [](int32_t h) { return erase_all_kestrel_images(h) == 0; }},
    {"formatKestrelMemorySpace", [](int32_t h) { return formatKestrelMemorySpace(h, 1) == 0; }},
    {"compareImageInKestrelWithFile", [](int32_t h) { return compareImageInKestrelWithFile(h, "image.sap", 1) == 0; }},
    {"compare_image_with_file", [](int32_t h) { return compare_image_with_file(h, "image.sap", 1) == 0; }},
    {"startImageExecution", [](int32_t h) { return startImageExecution(h, 1) == 0; }},
    {"START_execute_all_commands", [](int32_t h) { return START_execute_all_commands(h, 1) == 0; }},
    {"checkKestrelExecutionStatus", [](int32_t h) { return checkKestrelExecutionStatus(h) == 0; }},
    {"check_STARTED_kestrelarcion_status", [](int32_t h) { return check_STARTED_kestrelarcion_status(h) == 0; }},
    {"get_last_error_code", [](int32_t h) { return get_last_error_code(h) == 0xEEEE; }},
    {"getLastErrorAddr", [](int32_t h) { return getLastErrorAddr(h) == 0xEEEEEEEEu; }},
    {"get_last_error_addr", [](int32_t h) { return get_last_error_addr(h) == 0xEEEEEEEEu; }},
    {"startDynamicDataProgram",
     [](int32_t h) {
         const uint8_t data[4] = {1, 2, 3, 4};
         return startDynamicDataProgram(h, 0x1000, 4, data) == 0;
     }},
    {"START_dynamic_program_bytes",
     [](int32_t h) {
         const uint8_t data[4] = {1, 2, 3, 4};
         return START_dynamic_program_bytes(h, 0x1000, 4, data) == 0;
     }},
    {"dynamicReadBytes",
     [](int32_t h) {
         uint8_t data[4] = {};
         return dynamicReadBytes(h, 0x1000, 4, data) == 0;
     }},
    {"dynamic_read_bytes",
     [](int32_t h) {
         uint8_t data[4] = {};
         return dynamic_read_bytes(h, 0x1000, 4, data) == 0;
     }},
    {"resetKestrel", [](int32_t h) { return resetKestrel(h, 100) == 0; }},
    {"reset_kestrelarcion", [](int32_t h) { return reset_kestrelarcion(h, 100) == 0; }},
    {"getFirmwareVersion", [](int32_t h) { return empty_text(getFirmwareVersion(h)); }},
    {"get_firmware_version", [](int32_t h) { return empty_text(get_firmware_version(h)); }},
    {"getPropertyValue", [](int32_t h) { return empty_text(getPropertyValue(h, 0, "debug", "printfbuffer")); }},
    {"setPropertyValue", [](int32_t h) { return setPropertyValue(h, 0, "debug", "printfbuffer", "x") == 0; }},
    {"getPropertyList", [](int32_t h) { return getPropertyList(h, 0, "debug") == nullptr; }},
    {"arc_set_active_security_code", [](int32_t h) { return arc_set_active_security_code(h, "12345678") == 0; }},
    {"toggle_power_no_background_entrance", [](int32_t h) { return toggle_power_no_background_entrance(h) == 0; }},
};

struct HandleCase {
    int32_t handle;
    int32_t expected_code;
};

// Handles outside 1..100 are illegal; 5 is legal but nothing is connected on it.
const HandleCase k_handle_cases[] = {
    {0, -21}, {-1, -21}, {INT_MIN, -21}, {101, -21}, {INT_MAX, -21}, {5, -3}, {100, -3},
};

// Every export and handle pair must give the failure value, record exactly one error on that
// handle, and copy the same code into the global slot read through handle 0.
TEST(ExportFailurePaths, EveryHandleExportFailsWithTheHandlesCode) {
    for (const HandleExport& entry : k_handle_exports) {
        for (const HandleCase& c : k_handle_cases) {
            SCOPED_TRACE(std::string(entry.name) + " handle " + std::to_string(c.handle));
            EXPECT_TRUE(entry.fails_with(c.handle));
            EXPECT_EQ(getErrorCode(c.handle, 1), c.expected_code);
            EXPECT_EQ(getNumberOfErrors(c.handle), 1);
            // getErrorCode is called twice without clearing anything, so reading errors must not
            // itself reset the code.
            EXPECT_EQ(getErrorCode(0, 1), c.expected_code) << "the global code mirrors the handle's";
        }
    }
}

TEST(ExportFailurePaths, ErrorCodeSurvivesTheErrorReadingExports) {
    // Handle 0 is illegal, so this sets -21 as the code that the following calls must leave in
    // place.
    EXPECT_STREQ(getFirmwareVersion(0), "");
    EXPECT_EQ(getNumberOfErrors(0), 1);
    // The description of -3 is returned, yet the stored code stays -21, as the check after the
    // address read confirms.
    EXPECT_STREQ(getDescriptionOfErrorCode(0, -3), "Can not establish a connection with specified Kestrel");
    EXPECT_EQ(get_last_error_code(0), 0xEEEE);
    EXPECT_EQ(getLastErrorAddr(0), 0xEEEEEEEEu);
    EXPECT_EQ(getErrorCode(0, 1), -21);
    EXPECT_EQ(setComPort(3), 1);  // any other export clears it
    EXPECT_EQ(getErrorCode(0, 1), 0);
    EXPECT_EQ(getNumberOfErrors(0), 0);
}

TEST(ExportFailurePaths, DisconnectOfAHandleThatIsNotOpenFailsWithoutACode) {
    // The values include illegal handles 0, -7 and 101 as well as legal but unopened ones. In
    // every case the export returns 0 and leaves the global code at 0 rather than -21 or -3.
    for (int32_t handle : {0, -7, 101, 1, 100}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(disconnect_from_kestrelarcion(handle), 0);
        EXPECT_EQ(getErrorCode(0, 1), 0);
    }
}

TEST(ExportFailurePaths, NullPointersGiveTheFailureValue) {
    int32_t* handles = nullptr;
    int32_t opens = -1;
    uint8_t buffer[4] = {};
    EXPECT_EQ(connectToKestrel(nullptr), 0);
    EXPECT_EQ(connectToMultipleKestrels(nullptr, &handles, &opens), 0);
    EXPECT_EQ(connectToMultipleKestrels("127.0.0.2", nullptr, &opens), 0);
    EXPECT_EQ(connectToMultipleKestrels("127.0.0.2", &handles, nullptr), 0);
    EXPECT_EQ(connect_to_kestrelarcion(6, 1, nullptr), 0);
    EXPECT_EQ(connect_to_kestrelarcion_by_ip(nullptr), 0);
    // These two have no return value to check; the calls only have to come back when given null.
    setLocalMachineIpNumber(nullptr);
    set_local_machine_ip_number(nullptr);
    EXPECT_EQ(addKestrelImage(1, 1, 0, nullptr), 0);
    EXPECT_EQ(add_image_to_kestrel(1, nullptr), 0);
    EXPECT_EQ(update_image_with_file(1, nullptr), 0);
    EXPECT_EQ(compareImageInKestrelWithFile(1, nullptr, 1), 0);
    EXPECT_EQ(compare_image_with_file(1, nullptr, 1), 0);
    EXPECT_EQ(startDynamicDataProgram(1, 0, 4, nullptr), 0);
    EXPECT_EQ(START_dynamic_program_bytes(1, 0, 4, nullptr), 0);
    EXPECT_EQ(dynamicReadBytes(1, 0, 4, nullptr), 0);
    EXPECT_EQ(dynamic_read_bytes(1, 0, 4, nullptr), 0);
    EXPECT_STREQ(getPropertyValue(1, 0, nullptr, "x"), "");
    EXPECT_STREQ(getPropertyValue(1, 0, "x", nullptr), "");
    EXPECT_EQ(setPropertyValue(1, 0, "x", "y", nullptr), 0);
    EXPECT_STREQ(getPropertyList(1, 0, nullptr), "");
    EXPECT_EQ(arc_set_active_security_code(1, nullptr), 0);
    // Each of these feature codes must refuse a call whose two pointers are both null.
    for (uint32_t feature : {0x58006000u, 0x58006001u, 0x58006006u, 0x58006007u}) {
        SCOPED_TRACE(feature);
        EXPECT_EQ(kestrelSpecialFeatures(static_cast<int32_t>(feature), 1, 0, 0, 0, nullptr, nullptr), 0);
    }
    // A read of zero bytes into a real buffer is refused just like a null buffer.
    EXPECT_EQ(dynamicReadBytes(1, 0, 0, buffer), 0);
}

TEST(ExportFailurePaths, ConnectingToAnUnknownPortRecordsMinus3) {
    // "ETHERNET7" names a port that is not known, and the failure is recorded as -3.
    EXPECT_EQ(connectToKestrel("ETHERNET7"), 0);
    EXPECT_EQ(getErrorCode(0, 1), -3);
    int32_t* handles = nullptr;
    int32_t opens = 0;
    // No simulator answers in this file. Both listed addresses are still counted in opens and get
    // a handle slot of 0, while the call itself returns 0.
    EXPECT_EQ(connectToMultipleKestrels("127.0.0.2, 127.0.0.9", &handles, &opens), 0);
    EXPECT_EQ(opens, 2);
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles[0], 0);
    EXPECT_EQ(handles[1], 0);
    // Text made only of spaces yields no addresses, so the count is 0.
    EXPECT_EQ(connectToMultipleKestrels("   ", &handles, &opens), 0);
    EXPECT_EQ(opens, 0);
}

TEST(ExportFailurePaths, AutodetectQueriesOutOfRange) {
    EXPECT_EQ(queryNumberOfAutodetectedKestrels(), 0);
    // With no programmer detected, both index 0 and index 1 are out of range and record -17.
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(0, 1), "");
    EXPECT_EQ(getErrorCode(0, 1), -17);
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(1, 1), "");
    EXPECT_EQ(getErrorCode(0, 1), -17);
}

// One description lookup: the handle and code passed in, the expected text, and the global code
// that must be set afterwards.
struct DescriptionCase {
    int32_t handle;
    int32_t code;
    const char* text;
    int32_t global_code_after;
};

TEST(ErrorDescriptions, LibraryCodesNeedNoConnection) {
    // Negative and zero codes are described without a connection and leave the global code at 0;
    // unknown ones get the "Error (n): unknown error code" form. A positive code instead yields
    // the handle's own failure text and records that code, -21 for illegal handle 0 and -3 for
    // unconnected handle 7.
    const DescriptionCase cases[] = {
        {0, -21, "Illegal handle number", 0},
        {0, -99, "Error (-99): unknown error code", 0},
        {3, -9, "Lost communication with the specified Kestrel", 0},
        {0, -31, "Error occurred during the firmware update of a Kestrel", 0},
        {0, -1, "Error (-1): unknown error code", 0},
        {7, 0, "", 0},
        {0, 5, "Illegal handle number", -21},
        {7, 5, "Can not establish a connection with specified Kestrel", -3},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(setComPort(1), 1);  // starts from a clear global code
        EXPECT_STREQ(getDescriptionOfErrorCode(c.handle, c.code), c.text);
        EXPECT_EQ(getErrorCode(0, 1), c.global_code_after);
    }
}

TEST(SpecialFeatures, SettingsFeatures) {
    char home[] = "/opt/kestrel/firmware/home.cfg";
    // Each line pins the return value for one code and argument combination without any
    // connection. The last two codes are not accepted.
    EXPECT_EQ(kestrelSpecialFeatures(0x58006000, 0, 0, 0, 0, home, nullptr), 1);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006002, 1, 2, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006002, 1, 3, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006002, 0, 1, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006003, 1, 0, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006003, 0, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006004, 1, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(0x58006005, 1, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(static_cast<int32_t>(0xFE894548u), 1, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kestrelSpecialFeatures(0x12345678, 1, 0, 0, 0, nullptr, nullptr), 0);
}

TEST(SpecialFeatures, DeviceInformationOfAClosedRecordStoresNull) {
    const char* text = "untouched";
    for (uint32_t handle : {0u, 1u, 100u, 101u}) {
        SCOPED_TRACE(handle);
        // The sentinel is reset on each pass, so a null stored on an earlier handle cannot hide a
        // pass that wrote nothing.
        text = "untouched";
        // Closed handles, legal or illegal, return 0 and write null into the output pointer
        // instead of leaving it as it was.
        EXPECT_EQ(kestrelSpecialFeatures(0x58006007, 0, handle, 0, 0, &text, nullptr), 0);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(SpecialFeatures, ProgressCallbackNeedsAFunction) {
    EXPECT_EQ(kestrelSpecialFeatures(0x58006001, 1, 0, 0, 0, nullptr, nullptr), 0);
    // The unary plus turns the captureless lambda into a plain function pointer, which can then be
    // passed as the void* argument; a null pointer is refused on the line above.
    auto callback = +[](const char*) {};
    EXPECT_EQ(kestrelSpecialFeatures(0x58006001, 1, 0, 0, 0, reinterpret_cast<void*>(callback), nullptr), 1);
}

}  // namespace
