// SPDX-License-Identifier: MIT
// The transfer progress observer, watched through the exports linked
// in-process beside the core (as kestrelctl links them): an add reports the
// bytes sent and a compare the bytes read back, each up to the whole image,
// and nothing is reported once the observer is removed.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "sdk/transfer_observer.h"
#include "image_maker.h"
#include "simulator.h"

namespace {

using Report = std::pair<std::uint64_t, std::uint64_t>;

void record(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<std::vector<Report>*>(context)->emplace_back(done, total);
}

// Reports of one transfer: one total throughout, `done` rising to it.
void expect_rising_to_the_total(const std::vector<Report>& reports) {
    ASSERT_FALSE(reports.empty());
    const std::uint64_t total = reports.front().second;
    EXPECT_GT(total, 0u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, total);
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back().first, total);
}

class TransferProgressSession : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        kestrel::sim::ProgrammerConfig config;
        config.ip = "127.0.0.2";
        config.identity.name = "Store";
        config.identity.model_code = 13;
        sim_.add_programmer(config);
        handle_ = connectToKestrel(config.ip.c_str());
        ASSERT_EQ(handle_, 1);
        kestrel::image_maker::ImageSpec spec;
        spec.description = "Watched";
        for (std::size_t size : {4096u, 700u, 3000u})
            spec.blocks.push_back(kestrel::image_maker::pattern(size, static_cast<std::uint32_t>(size)));
        file_ = dir_.file("watched.img");
        ASSERT_TRUE(kestrel::image_maker::write_image_file(file_, spec));
    }
    void TearDown() override {
        kestrel::sdk::set_transfer_progress_observer(nullptr, nullptr);
        disconnectFromAllKestrels();
    }

    kestrel::testing::TempDir dir_;
    kestrel::sim::Simulator sim_;
    int handle_ = 0;
    std::string file_;
};

TEST_F(TransferProgressSession, AddAndCompareReportTheirBytesUntilTheObserverIsRemoved) {
    std::vector<Report> added;
    kestrel::sdk::set_transfer_progress_observer(&record, &added);
    ASSERT_EQ(addKestrelImage(handle_, KESTREL_MEDIA_INTERNAL, 0, file_.c_str()), 1);
    expect_rising_to_the_total(added);
    EXPECT_GT(added.size(), 1u) << "an image of several kilobytes goes in several blocks";

    std::vector<Report> compared;
    kestrel::sdk::set_transfer_progress_observer(&record, &compared);
    ASSERT_TRUE(compareImageInKestrelWithFile(handle_, file_.c_str(), 1));
    expect_rising_to_the_total(compared);

    kestrel::sdk::set_transfer_progress_observer(nullptr, nullptr);
    const std::size_t before = compared.size();
    ASSERT_TRUE(compareImageInKestrelWithFile(handle_, file_.c_str(), 1));
    EXPECT_EQ(compared.size(), before);
}

}  // namespace
