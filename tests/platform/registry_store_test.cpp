// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "platform/registry_store.h"

namespace {

using namespace kestrel::platform::registry;
using kestrel::testing::TempDir;

constexpr const char* k_network_key = "Software\\Kexxon Instruments\\NetworkCardIP";

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override { setenv("KESTREL_REGISTRY", store_.c_str(), 1); }
    void TearDown() override { unsetenv("KESTREL_REGISTRY"); }
    void write_store(const std::string& text) { std::ofstream(store_) << text; }

    TempDir dir_;
    std::string store_ = dir_.file("registry.json");
};

TEST_F(RegistryStore, ReadsAreAbsentRatherThanErrors) {
    struct Case {
        const char* content;  // nullptr: no file at all
        const char* why;
    };
    const Case cases[] = {
        {nullptr, "missing file"},
        {"", "empty file"},
        {"{ not json", "broken file"},
        {"[1, 2]", "not an object"},
        {R"({"HKEY_CURRENT_USER": {}})", "missing key"},
        {R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\NetworkCardIP": {}}})", "missing value"},
        {R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\NetworkCardIP": {"ip": 7}}})", "wrong type"},
        {R"({"HKEY_LOCAL_MACHINE": {"Software\\Kexxon Instruments\\NetworkCardIP": {"ip": "1.2.3.4"}}})",
         "other hive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::remove(store_.c_str());
        if (c.content) write_store(c.content);
        EXPECT_EQ(read_string(Hive::current_user, k_network_key, "ip"), std::nullopt);
    }
}

TEST_F(RegistryStore, NamesMatchWithoutRegardToCase) {
    write_store(R"({"hkey_current_user": {"SOFTWARE\\kexxon instruments\\networkcardip": {"IP": "10.77.0.1"}}})");
    EXPECT_EQ(read_string(Hive::current_user, k_network_key, "ip"), "10.77.0.1");
}

TEST_F(RegistryStore, WrittenValuesReadBackTyped) {
    ASSERT_TRUE(create_key(Hive::current_user, k_network_key));
    ASSERT_TRUE(write_string(Hive::current_user, k_network_key, "ip", "127.0.0.1"));
    ASSERT_TRUE(write_integer(Hive::local_machine, "Software\\Kexxon Instruments\\Parallel Port", "LPT1", 0x378));
    ASSERT_TRUE(write_string(Hive::current_user, k_network_key, "IP", "127.0.0.5"));
    EXPECT_EQ(read_string(Hive::current_user, k_network_key, "ip"), "127.0.0.5") << "same value, other case";
    EXPECT_EQ(read_integer(Hive::local_machine, "Software\\Kexxon Instruments\\Parallel Port", "LPT1"), 0x378);
    EXPECT_EQ(read_string(Hive::local_machine, "Software\\Kexxon Instruments\\Parallel Port", "LPT1"), std::nullopt);
}

// A hand-edited store may hold a plain value where a hive or key belongs, or
// spell the key in another case. A write that reports success must be
// readable afterwards, whatever stood there before.
TEST_F(RegistryStore, AWriteTakesOverAHiveOrKeyThatHoldsNoValues) {
    struct Case {
        const char* content;
        const char* key;
        const char* why;
    };
    const Case cases[] = {
        {R"({"HKEY_CURRENT_USER": {"SOFTWARE\\KEXXON INSTRUMENTS\\NETWORKCARDIP": 5}})", k_network_key,
         "key is a number, spelt in other case"},
        {R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\NetworkCardIP": "10.77.0.1"}})", k_network_key,
         "key is a text"},
        {R"({"HKEY_CURRENT_USER": 5})", k_network_key, "hive is a number"},
        {R"({"hkey_current_user": [1, 2]})", k_network_key, "hive is a list, spelt in other case"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_store(c.content);
        ASSERT_TRUE(write_string(Hive::current_user, c.key, "ip", "10.77.0.9"));
        EXPECT_EQ(read_string(Hive::current_user, c.key, "ip"), "10.77.0.9");
        ASSERT_TRUE(write_integer(Hive::current_user, c.key, "port", 8738));
        EXPECT_EQ(read_integer(Hive::current_user, c.key, "port"), 8738);
        EXPECT_EQ(read_string(Hive::current_user, c.key, "ip"), "10.77.0.9") << "the first value stays";
    }
}

TEST(RegistryStorePath, FollowsTheEnvironment) {
    unsetenv("KESTREL_REGISTRY");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(store_path(), "/cfg/kexxon/registry.json");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/station", 1);
    EXPECT_EQ(store_path(), "/home/station/.config/kexxon/registry.json");
    setenv("KESTREL_REGISTRY", "/etc/kestrel.json", 1);
    EXPECT_EQ(store_path(), "/etc/kestrel.json");
}

}  // namespace
