// SPDX-License-Identifier: MIT
#pragma once

// One PostgreSQL server for a whole test program (tools/pg-test-server.sh),
// and a fresh database on it for each test that asks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "postgres_session.h"

namespace kestrel::testing {

class PgTestServer : public ::testing::Environment {
public:
    static PgTestServer* instance() { return instance_; }

    void SetUp() override {
        instance_ = this;
        // Under /tmp itself: the server's user must reach the folder, and a
        // socket's path must stay short.
        std::string pattern = "/tmp/kestrel-pg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        url_ = script("start");
        ASSERT_FALSE(url_.empty()) << "the test server did not start in " << folder_;
    }

    void TearDown() override {
        script("stop");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void stop() { script("stop"); }
    void start() { ASSERT_EQ(script("start"), url_); }

    // A database of its own for one test.
    std::string fresh_database() {
        const std::string name = "test_" + std::to_string(++databases_);
        runlog::PostgresSession admin(url_);
        admin.execute("CREATE DATABASE " + name + " STRATEGY FILE_COPY");
        const std::string from = "/kestrel?";
        return std::string(url_).replace(url_.find(from), from.size(), "/" + name + "?");
    }

private:
    // The script's last line of output (the URL for start); empty when it fails.
    std::string script(const std::string& command) {
        const std::string line = std::string(KESTREL_PG_TEST_SERVER) + " " + command + " " + folder_;
        FILE* output = popen(line.c_str(), "r");
        if (!output) return {};
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, output)) text = buffer;
        const int status = pclose(output);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return status == 0 ? text : std::string();
    }

    static inline PgTestServer* instance_ = nullptr;
    std::string folder_;
    std::string url_;
    int databases_ = 0;
};

}  // namespace kestrel::testing
