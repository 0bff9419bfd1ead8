// SPDX-License-Identifier: MIT
// Without a usable encryption companion every key operation fails cleanly
// and the rest of the SDK goes on working: no companion at all, one too old,
// one lacking an entry point, and one that loads but fails every operation.
// The home path override points the SDK at each stand-in in turn.
#include <string>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {

constexpr std::uint32_t k_home_path = 0x58006000;
constexpr std::uint32_t k_list_objects = 0xA5001013;
constexpr std::uint32_t k_new_image_key = 0xA5001015;
constexpr std::uint32_t k_make_container = 0xA5001016;

TEST(EncryptionFallback, KeyFeaturesFailAndEverythingElseWorksWithoutAUsableCompanion) {
    kestrel::testing::TempDir dir;
    setenv("KESTREL_REGISTRY", dir.file("registry.json").c_str(), 1);
    kestrel::sim::Simulator sim;
    kestrel::sim::ProgrammerConfig config;
    config.ip = "127.0.0.2";
    config.identity.model_code = 13;
    config.device.internal_images = {kestrel::sim::StoredImage{"first"}, kestrel::sim::StoredImage{"second"}};
    sim.add_programmer(config);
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
