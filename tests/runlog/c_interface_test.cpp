// SPDX-License-Identifier: MIT
// The C interface, through the shared library as Python loads it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "common/temp_dir.h"
#include "kestrel_runlog.h"

extern "C" int kestrel_runlog_c99_open_and_close(const char* location);

namespace {

using kestrel::testing::TempDir;

class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = kestrel_runlog_open(temp_.file("runs.sqlite").c_str(), "c-station", error_, sizeof error_);
        ASSERT_NE(log_, nullptr) << error_;
    }
    void TearDown() override { kestrel_runlog_close(log_); }

    // Takes a returned text and frees it.
    nlohmann::json taken(char* text) {
        EXPECT_NE(text, nullptr);
        if (!text) return nullptr;
        nlohmann::json document = nlohmann::json::parse(text);
        kestrel_runlog_free(text);
        return document;
    }

    int64_t begin() {
        int64_t id = 0;
        EXPECT_EQ(kestrel_runlog_begin_run(log_, R"({"programmer": {"port": "USB1"}, "job": "c"})", &id, error_,
                                           sizeof error_),
                  0)
            << error_;
        return id;
    }

    TempDir temp_;
    kestrel_runlog* log_ = nullptr;
    char error_[512] = {};
};

TEST_F(CInterfaceTest, RunRoundTrip) {
    ASSERT_EQ(kestrel_runlog_create_pool(log_, R"({"name": "u32", "first": 1, "last": 1, "encoding": "u32be",
                                                   "target_address": 4096})",
                                         error_, sizeof error_),
              0)
        << error_;
    const int64_t id = begin();
    char* serial = nullptr;
    ASSERT_EQ(kestrel_runlog_allocate_serial(log_, id, "u32", &serial, error_, sizeof error_), 0) << error_;
    const nlohmann::json allocated = taken(serial);
    EXPECT_EQ(allocated["bytes"], "00000001");
    EXPECT_EQ(allocated["target_address"], 4096);
    ASSERT_EQ(kestrel_runlog_mark_serial_written(log_, id, error_, sizeof error_), 0) << error_;
    ASSERT_EQ(kestrel_runlog_finish_run(log_, id, R"({"result": "PASS"})", error_, sizeof error_), 0) << error_;

    char* runs = nullptr;
    ASSERT_EQ(kestrel_runlog_runs(log_, R"({"result": "PASS"})", &runs, error_, sizeof error_), 0) << error_;
    const nlohmann::json list = taken(runs);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["station"], "c-station");
    EXPECT_EQ(list[0]["programmer"]["port"], "USB1");
    EXPECT_EQ(list[0]["serial"]["text"], "1");
    EXPECT_EQ(list[0]["serial_written"], true);
    ASSERT_EQ(kestrel_runlog_runs(log_, nullptr, &runs, error_, sizeof error_), 0) << error_;
    EXPECT_EQ(taken(runs).size(), 1u);

    char* pools = nullptr;
    ASSERT_EQ(kestrel_runlog_pools(log_, &pools, error_, sizeof error_), 0) << error_;
    const nlohmann::json pool_list = taken(pools);
    ASSERT_EQ(pool_list.size(), 1u);
    EXPECT_EQ(pool_list[0]["definition"]["encoding"], "u32be");
    EXPECT_EQ(pool_list[0]["allocated"], 1);
    EXPECT_TRUE(pool_list[0]["next_value"].is_null());
}

TEST_F(CInterfaceTest, FailuresComeBackAsCodesAndTexts) {
    ASSERT_EQ(kestrel_runlog_create_pool(log_, R"({"name": "one", "first": 7, "last": 7})", error_, sizeof error_), 0);
    char* serial = nullptr;
    ASSERT_EQ(kestrel_runlog_allocate_serial(log_, begin(), "one", &serial, error_, sizeof error_), 0);
    kestrel_runlog_free(serial);
    serial = nullptr;

    EXPECT_EQ(kestrel_runlog_allocate_serial(log_, begin(), "one", &serial, error_, sizeof error_),
              KESTREL_RUNLOG_POOL_EXHAUSTED);
    EXPECT_NE(std::strstr(error_, "exhausted"), nullptr) << error_;
    EXPECT_EQ(serial, nullptr);
    EXPECT_EQ(kestrel_runlog_allocate_serial(log_, begin(), "none", &serial, error_, sizeof error_),
              KESTREL_RUNLOG_NOT_FOUND);
    EXPECT_EQ(kestrel_runlog_finish_run(log_, 999, R"({"result": "PASS"})", error_, sizeof error_),
              KESTREL_RUNLOG_NOT_FOUND);
    EXPECT_EQ(kestrel_runlog_finish_run(log_, begin(), "{oops", error_, sizeof error_), KESTREL_RUNLOG_ERROR);
    EXPECT_NE(std::strstr(error_, "not a JSON document"), nullptr) << error_;
    EXPECT_EQ(kestrel_runlog_create_pool(log_, R"({"name": "one", "first": 1, "last": 2})", error_, sizeof error_),
              KESTREL_RUNLOG_ERROR);
    EXPECT_NE(std::strstr(error_, "already exists"), nullptr) << error_;

    // Missing pieces are errors, not crashes.
    int64_t id = 0;
    EXPECT_EQ(kestrel_runlog_begin_run(nullptr, "{}", &id, error_, sizeof error_), KESTREL_RUNLOG_ERROR);
    EXPECT_EQ(kestrel_runlog_begin_run(log_, nullptr, &id, error_, sizeof error_), KESTREL_RUNLOG_ERROR);
    EXPECT_EQ(kestrel_runlog_begin_run(log_, "{}", nullptr, error_, sizeof error_), KESTREL_RUNLOG_ERROR);
    EXPECT_EQ(kestrel_runlog_pools(log_, nullptr, nullptr, 0), KESTREL_RUNLOG_ERROR);

    // A message is cut to fit and still ends in NUL.
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(kestrel_runlog_finish_run(log_, 999, R"({"result": "PASS"})", small, sizeof small),
              KESTREL_RUNLOG_NOT_FOUND);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(CInterfaceOpenTest, AC99HostRecordsARun) {
    TempDir temp;
    EXPECT_EQ(kestrel_runlog_c99_open_and_close(temp.file("runs.sqlite").c_str()), KESTREL_RUNLOG_OK);
}

TEST(CInterfaceOpenTest, AnUnusableLocationGivesNoLogAndSaysWhy) {
    char error[256];
    EXPECT_EQ(kestrel_runlog_open("/proc/version/runs.sqlite", nullptr, error, sizeof error), nullptr);
    EXPECT_NE(std::strstr(error, "/proc/version/runs.sqlite"), nullptr) << error;
    EXPECT_EQ(kestrel_runlog_open(nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_EQ(kestrel_runlog_open("postgresql:///none?host=/nonexistent-folder", nullptr, error, sizeof error), nullptr);
    EXPECT_NE(std::strstr(error, "cannot open the run log postgresql:///none"), nullptr) << error;
    kestrel_runlog_close(nullptr);
    EXPECT_NE(std::strstr(kestrel_runlog_default_location(), "kestrel/runs.sqlite"), nullptr);
}

}  // namespace
