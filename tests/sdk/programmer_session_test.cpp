// SPDX-License-Identifier: MIT
// A host driving simulated programmers through the exported functions:
// connecting by every kind of name, identification, images, execution,
// errors, dynamic data, reset and lost contact. Runs inside the test network
// namespace (the simulated programmers listen on 127.0.0.x).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::sim::StoredImage;
using Clock = std::chrono::steady_clock;

ProgrammerConfig programmer(const std::string& ip, const std::string& name, int model) {
    ProgrammerConfig config;
    config.ip = ip;
    config.identity.name = name;
    config.identity.model_code = model;
    config.identity.firmware_version = "4.10";
    return config;
}

void add_images(ProgrammerConfig& config, int internal, int external) {
    for (int i = 1; i <= internal; ++i) config.device.internal_images.push_back(StoredImage{"internal image " + std::to_string(i)});
    for (int i = 1; i <= external; ++i) config.device.external_images.push_back(StoredImage{"card image " + std::to_string(i)});
}

// The simulator is the network peer; the registry store is private to the test.
class ProgrammerSession : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
    }
    void TearDown() override { disconnectFromAllKestrels(); }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
};

TEST_F(ProgrammerSession, ConnectsByAddressNameAndPortNameToOneHandle) {
    ProgrammerConfig config = programmer("127.0.0.2", "Line1", 13);
    sim_.add_programmer(config);

    EXPECT_EQ(connectToKestrel("127.0.0.2"), 1);
    EXPECT_EQ(connectToKestrel("127.0.0.2"), 1) << "the same programmer keeps its handle";
    EXPECT_EQ(connectToKestrel("Line1"), 1);
    EXPECT_EQ(connectToKestrel("ETHERNET1"), 1);
    EXPECT_EQ(connectToKestrel("line1"), 1) << "names match without regard to case";
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    EXPECT_EQ(getErrorCode(0, 1), 0);
}

TEST_F(ProgrammerSession, AutodetectedProgrammersInPortOrder) {
    sim_.add_programmer(programmer("127.0.0.2", "Alpha", 13));
    sim_.add_programmer(programmer("127.0.0.3", "Bravo", 1));
    sim_.add_programmer(programmer("127.0.0.10", "Charlie", 13));
    ASSERT_EQ(queryNumberOfAutodetectedKestrels(), 3);
    // Discovery sorts by the address text, so ".10" comes before ".2".
    const std::vector<std::vector<std::string>> expected = {
        {"127.0.0.10", "Charlie", "ETHERNET1"},
        {"127.0.0.2", "Alpha", "ETHERNET2"},
        {"127.0.0.3", "Bravo", "ETHERNET3"},
    };
    for (int i = 1; i <= 3; ++i) {
        for (int type = 1; type <= 3; ++type) {
            SCOPED_TRACE("index " + std::to_string(i) + " type " + std::to_string(type));
            EXPECT_EQ(queryInformationOfAutodetectedKestrel(i, type), expected[i - 1][type - 1]);
        }
    }
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(1, 4), "");
    EXPECT_EQ(getErrorCode(0, 1), -18);
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(4, 1), "");
    EXPECT_EQ(getErrorCode(0, 1), -17);
}

TEST_F(ProgrammerSession, ConnectsOverASerialLine) {
    ProgrammerConfig config = programmer("", "Bench", 13);
    config.serial = true;
    const int id = sim_.add_programmer(config);
    std::ofstream(dir_.file("registry.json"))
        << R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\Serial Ports": {"COM3": ")"
        << sim_.serial_path(id) << "\"}}}";
    EXPECT_EQ(connectToKestrel("COM3"), 1);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    EXPECT_EQ(connectToKestrel("com3"), 1);
    EXPECT_TRUE(disconnect_from_kestrelarcion(1));
    EXPECT_STREQ(getFirmwareVersion(1), "");
    EXPECT_EQ(getErrorCode(1, 1), -3);
}

TEST_F(ProgrammerSession, HandlesAreReusedAfterDisconnect) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    sim_.add_programmer(programmer("127.0.0.3", "B", 13));
    sim_.add_programmer(programmer("127.0.0.4", "C", 13));
    ASSERT_EQ(connectToKestrel("127.0.0.2"), 1);
    ASSERT_EQ(connectToKestrel("127.0.0.3"), 2);
    EXPECT_TRUE(disconnect_from_kestrelarcion(1));
    EXPECT_FALSE(disconnect_from_kestrelarcion(1));
    EXPECT_EQ(connectToKestrel("127.0.0.4"), 1) << "the lowest free handle";
    EXPECT_STREQ(getFirmwareVersion(2), "4.10");
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
}

TEST_F(ProgrammerSession, MultipleConnectsReportEachHandle) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    int32_t* handles = nullptr;
    int32_t opens = 0;
    EXPECT_EQ(connectToMultipleKestrels("127.0.0.2,127.0.0.9", &handles, &opens), 0);
    EXPECT_EQ(opens, 2);
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles[0], 1);
    EXPECT_EQ(handles[1], 0);
}

TEST_F(ProgrammerSession, OlderConnectByAddress) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    EXPECT_EQ(connect_to_kestrelarcion_by_ip("127.0.0.2"), 1);
    EXPECT_EQ(connect_to_kestrelarcion(6, 2, "A"), 1) << "by the discovered name";
    EXPECT_EQ(connect_to_kestrelarcion(6, 1, "127.0.0.9"), 0);
    EXPECT_EQ(getErrorCode(0, 1), -3);
}

}  // namespace
