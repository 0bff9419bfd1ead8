// SPDX-License-Identifier: MIT
// The dispatcher and the transports against the programmer simulator.
#include <gtest/gtest.h>

#include <simulator.h>

#include <string>
#include <vector>

#include "device/dispatcher.h"
#include "device/interface_requests.h"
#include "test_network.h"
#include "transport/ethernet_discovery.h"
#include "transport/ethernet_transport.h"
#include "transport/response_buffer.h"
#include "transport_test_support.h"

namespace {

namespace dispatcher = kestrel::device::dispatcher;
namespace ethernet = kestrel::transport::ethernet;

std::string response_text() {
    auto payload = kestrel::transport::response_buffer().payload();
    return std::string(payload.begin(), payload.end());
}

class AgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override { kestrel::test::use_private_registry(); }
    void TearDown() override {
        dispatcher::close();
        ethernet::shut_down();
    }
};

TEST_F(AgainstSimulator, IdentityOverUdp) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    ethernet::start_up();
    kestrel::sim::Simulator simulator;
    kestrel::sim::ProgrammerConfig config;
    config.ip = "127.0.0.2";
    simulator.add_programmer(config);
    ASSERT_EQ(dispatcher::open_ethernet("127.0.0.2"), dispatcher::k_open_ok);
    const std::uint8_t request[] = {0x0B};
    ASSERT_TRUE(dispatcher::exchange(request, dispatcher::k_channel_interface));
    EXPECT_TRUE(response_text().starts_with("K&X")) << response_text();
    EXPECT_EQ(kestrel::device::request_duration(0x11), "01d01h");
}

TEST_F(AgainstSimulator, IdentityOverASerialLine) {
    kestrel::sim::Simulator simulator;
    kestrel::sim::ProgrammerConfig config;
    config.serial = true;
    const int id = simulator.add_programmer(config);
    kestrel::test::map_com_port(5, simulator.serial_path(id));
    ASSERT_EQ(dispatcher::open_serial(5), dispatcher::k_open_ok);
    EXPECT_EQ(dispatcher::identify(), 0);
    EXPECT_EQ(kestrel::device::request_text(0x1D, {}, 1), "4.10");
}

TEST_F(AgainstSimulator, DiscoveryFindsThreeProgrammers) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    ethernet::start_up();
    kestrel::sim::Simulator simulator;
    for (const char* address : {"10.77.0.9", "10.77.0.10", "10.77.0.11"}) {
        kestrel::sim::ProgrammerConfig config;
        config.ip = address;
        config.identity.name = std::string("Sim ") + address;
        simulator.add_programmer(config);
    }
    ethernet::broadcast_find_kestrels();
    ASSERT_EQ(ethernet::discover(), 3);
    EXPECT_EQ(ethernet::discovery_record(1).ip_address, "10.77.0.10");
    EXPECT_EQ(ethernet::discovery_record(2).ip_address, "10.77.0.11");
    EXPECT_EQ(ethernet::discovery_record(3).ip_address, "10.77.0.9");
    EXPECT_EQ(ethernet::discovery_record(3).device_name, "Sim 10.77.0.9");
    std::string address;
    EXPECT_TRUE(ethernet::find_kestrel_by_name("SIM 10.77.0.11", address, 255));
    EXPECT_EQ(address, "10.77.0.11");
}

}  // namespace
