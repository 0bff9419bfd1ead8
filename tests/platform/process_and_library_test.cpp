// SPDX-License-Identifier: MIT
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/process_info.h"

namespace {

using namespace kestrel::platform;
using ::testing::EndsWith;

TEST(LibraryNames, WindowsNamesMapToSharedObjects) {
    struct Case {
        const char* windows;
        const char* linux_name;
    };
    for (const Case c : {Case{"KXUSBMGR2.DLL", "libKXUSBMGR2.so"}, Case{"KXUSBMGR.DLL", "libKXUSBMGR.so"},
                         Case{"DIDADA1.dll", "libDIDADA1.so"}, Case{"kexxonEncryption.dll", "libkexxonEncryption.so"},
                         Case{"C:\\Program Files\\Kexxon\\kexxonEncryption.dll", "libkexxonEncryption.so"}}) {
        EXPECT_EQ(linux_library_name(c.windows), c.linux_name);
    }
}

TEST(DynamicLibrary, OwnFolderFirstThenNothing) {
    const DynamicLibrary companion = DynamicLibrary::load("ProbeCompanion.DLL", KESTREL_PROBE_DIR);
    ASSERT_TRUE(companion.loaded());
    EXPECT_EQ(companion.path(), std::string(KESTREL_PROBE_DIR) + "/libProbeCompanion.so");
    auto answer = reinterpret_cast<int (*)()>(companion.symbol("probe_companion_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(companion.symbol("no_such_function"), nullptr);

    const DynamicLibrary missing = DynamicLibrary::load("NoSuchCompanion.dll", KESTREL_PROBE_DIR);
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(missing.symbol("anything"), nullptr);
}

TEST(ProcessInfo, CommandLineAndExecutable) {
    const std::vector<std::string> arguments = command_line_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_THAT(executable_path(), EndsWith("/platform_process_and_library_test"));
    EXPECT_THAT(command_line_text(), ::testing::StartsWith(arguments[0]));
    EXPECT_NE(current_thread_id(), 0u);
}

}  // namespace
