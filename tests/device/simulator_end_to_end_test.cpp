// SPDX-License-Identifier: MIT
// The carrier and the transports against the programmer simulator.
#include <gtest/gtest.h>

#include <simulator.h>

#include <string>
#include <vector>

#include "link/link_protocol.h"
#include "transport/carrier.h"
#include "device/interface_requests.h"
#include "test_network.h"
#include "transport/ethernet_discovery.h"
#include "transport/ethernet_transport.h"
#include "transport/transports.h"
#include "transport_test_support.h"

namespace {

namespace transport = kestrel::transport;
namespace ethernet = kestrel::transport::ethernet;

// Fixture giving each test a fresh transport stack. Member order matters: `transports_` must be
// built before `link_`, which is constructed from it, and the `ethernet_` and `carrier_`
// references are bound to objects built just above them.
class AgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override { kestrel::test::use_private_registry(); }
    // Closes the carrier before shutting Ethernet down, so a carrier opened over Ethernet is
    // closed while its transport is still running.
    void TearDown() override {
        carrier_.close();
        ethernet_.shut_down();
    }
    // Copies the raw reply payload into a string so tests can check a prefix and print the reply
    // when an expectation fails.
    std::string response_text() const { return std::string(reply_.payload().begin(), reply_.payload().end()); }

    transport::Transports transports_;
    ethernet::EthernetTransport& ethernet_ = transports_.ethernet;
    kestrel::link::Link link_{transports_};
    transport::Carrier& carrier_ = link_.carrier();
    transport::ReplyBuffer reply_;
};

TEST_F(AgainstSimulator, IdentityOverUdp) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    ethernet_.start_up();
    kestrel::sim::Simulator simulator;
    kestrel::sim::ProgrammerConfig config;
    config.ip = "127.0.0.2";
    simulator.add_programmer(config);
    ASSERT_TRUE(carrier_.open_ethernet("127.0.0.2"));
    const std::uint8_t request[] = {0x0B};
    // Sends the one-byte request 0x0B on the interface channel and expects the simulator's
    // identity text, starting "K&X", in the reply.
    ASSERT_TRUE(carrier_.exchange(request, transport::channel::k_interface, reply_));
    EXPECT_TRUE(response_text().starts_with("K&X")) << response_text();
    EXPECT_EQ(kestrel::device::request_duration(link_, 0x11), "01d01h");
}

// Serial path: no Ethernet start-up is needed, because COM port 5 is mapped onto the simulator's
// serial device for this programmer before `open_serial(5)` runs.
TEST_F(AgainstSimulator, IdentityOverASerialLine) {
    kestrel::sim::Simulator simulator;
    kestrel::sim::ProgrammerConfig config;
    config.serial = true;
    const int id = simulator.add_programmer(config);
    kestrel::test::map_com_port(5, simulator.serial_path(id));
    ASSERT_TRUE(carrier_.open_serial(5));
    EXPECT_TRUE(carrier_.identify().has_value());
    EXPECT_EQ(kestrel::device::request_text(link_, 0x1D, {}, 1), "4.10");
}

TEST_F(AgainstSimulator, DiscoveryFindsThreeProgrammers) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    ethernet_.start_up();
    kestrel::sim::Simulator simulator;
    for (const char* address : {"10.77.0.9", "10.77.0.10", "10.77.0.11"}) {
        kestrel::sim::ProgrammerConfig config;
        config.ip = address;
        config.identity.name = std::string("Sim ") + address;
        simulator.add_programmer(config);
    }
    // Broadcasts first, then `discover()` reports how many programmers answered.
    ethernet_.broadcast_find_kestrels();
    ASSERT_EQ(ethernet_.discover(), 3);
    // Records are numbered from 1. The expected order (.10, .11, .9) is the textual order of the
    // address strings, not their numeric order.
    EXPECT_EQ(ethernet_.discovery_record(1).ip_address, "10.77.0.10");
    EXPECT_EQ(ethernet_.discovery_record(2).ip_address, "10.77.0.11");
    EXPECT_EQ(ethernet_.discovery_record(3).ip_address, "10.77.0.9");
    EXPECT_EQ(ethernet_.discovery_record(3).device_name, "Sim 10.77.0.9");
    std::string address;
    // The name is given as "SIM" while the programmer is named "Sim", so the lookup is expected to
    // ignore case and write the matching address into `address`.
    EXPECT_TRUE(ethernet_.find_kestrel_by_name("SIM 10.77.0.11", address, 255));
    EXPECT_EQ(address, "10.77.0.11");
}

}  // namespace
