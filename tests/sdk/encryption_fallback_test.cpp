// SPDX-License-Identifier: MIT
// Without a usable encryption companion every key operation fails cleanly
// and the rest of the SDK goes on working: no companion at all, one too old,
// one lacking an entry point, and one that loads but fails every operation.
// The home path override points the SDK at each stand-in in turn. The
// programmer runs in a process of its own: the simulator uses the real
// companion, and a library already in this process would be found first.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/sim_process.h"
#include "common/temp_dir.h"

namespace {

constexpr std::uint32_t k_home_path = 0x58006000;
constexpr std::uint32_t k_list_objects = 0xA5001013;
constexpr std::uint32_t k_new_image_key = 0xA5001015;
constexpr std::uint32_t k_make_container = 0xA5001016;

// "ready" follows a line per programmer once kestrel-sim answers.
bool became_ready(kestrel::testing::SimProcess& programmer) {
    while (const auto line = programmer.line(std::chrono::seconds(60)))
        if (*line == "ready") return true;
    return false;
}

TEST(EncryptionFallback, KeyFeaturesFailAndEverythingElseWorksWithoutAUsableCompanion) {
    kestrel::testing::TempDir dir;
    setenv("KESTREL_REGISTRY", dir.file("registry.json").c_str(), 1);
    kestrel::testing::SimProcess programmer(
        KESTREL_SIM_PATH, {"--programmer", "ip=127.0.0.2,images=first;second", "--exit-on-eof"});
    ASSERT_TRUE(programmer.started());
    ASSERT_TRUE(became_ready(programmer));
    const int h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);

    const std::string standins = KESTREL_STANDIN_DIR;
    // Loading is retried until a companion is kept, so the one that loads comes last.
    for (const char* form : {"none", "too_old", "without_signing", "oldest_accepted"}) {
        const std::string home = standins + "/" + form + "/home";
        ASSERT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_home_path), 0, 0, 0, 0,
                                           const_cast<char*>(home.c_str()), nullptr));
        const char* text = nullptr;
        std::string name = "Key";
        EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_new_image_key), 0, 0, 0, 0, name.data(), &text))
            << form;
        std::string files = dir.file("a") + "," + dir.file("b");
        EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(k_make_container), 0, 0, 0, 0, files.data(), &text))
            << form;
        EXPECT_EQ(countKestrelImages(h), 2) << form;
        EXPECT_STREQ(getImageDescription(h, 2), "second") << form;
        EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(k_list_objects), 0, static_cast<uint32_t>(h), 0, 0,
                                           nullptr, &text))
            << form;
    }
    disconnectFromAllKestrels();
}

}  // namespace
