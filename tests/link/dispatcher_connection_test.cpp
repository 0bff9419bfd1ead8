// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "device/dispatcher.h"
#include "device/dispatcher_connection.h"
#include "link/device_connection.h"
#include "link/link_protocol.h"

namespace {

using namespace kestrel;
namespace dispatcher = device::dispatcher;

class DispatcherConnection : public ::testing::Test {
protected:
    void SetUp() override {
        link::install_device_connection(nullptr);
        link::reset_link_protocol_for_testing();
        dispatcher::close();
        dispatcher::set_exchange_time_out(dispatcher::k_default_exchange_time_out_ms);
    }
    // Undoing the install here keeps a later test from finding the dispatcher connection still in
    // place.
    void TearDown() override {
        link::install_device_connection(nullptr);
        link::reset_link_protocol_for_testing();
    }
};

TEST_F(DispatcherConnection, StandInFailsEverythingUntilTheDispatcherIsInstalled) {
    link::DeviceConnection& stand_in = link::device_connection();
    const std::uint8_t request[] = {0x0B};
    EXPECT_FALSE(stand_in.exchange(request, 1, 100));
    EXPECT_FALSE(stand_in.over_ethernet());
    EXPECT_EQ(stand_in.open_ethernet("10.77.0.2"), dispatcher::k_open_no_answer);
    EXPECT_EQ(stand_in.open_usb(1, 1), dispatcher::k_open_usb_failed);
    EXPECT_EQ(stand_in.open_serial(1), dispatcher::k_open_serial_failed);
    EXPECT_FALSE(stand_in.query_presence("10.77.0.2", 10));

    device::install_dispatcher_connection();
    EXPECT_NE(dynamic_cast<device::DispatcherConnection*>(&link::device_connection()), nullptr);
}

// The 9000 ms of the failing exchange does not overwrite the 250 the caller set.
// restore_exchange_time_out still brings back the saved 777.
TEST_F(DispatcherConnection, ExchangeTimeOutHoldsForOneCallAndLeavesTheSavedCopyAlone) {
    device::install_dispatcher_connection();
    // A caller further up has saved 777 and set 250 for its own exchange.
    dispatcher::set_exchange_time_out(777);
    dispatcher::save_exchange_time_out();
    dispatcher::set_exchange_time_out(250);

    const std::uint8_t request[] = {7, 144};
    EXPECT_FALSE(link::device_connection().exchange(request, dispatcher::k_channel_link, 9000))
        << "no comms mode: nothing to carry it";
    EXPECT_EQ(dispatcher::exchange_time_out(), 250u);
    dispatcher::restore_exchange_time_out();
    EXPECT_EQ(dispatcher::exchange_time_out(), 777u);
}

// The free functions act on the one installed connection. With nothing opened, the send leaves
// HS_ERROR at k_link_failed and the connection does not report Ethernet.
TEST_F(DispatcherConnection, KestrelLinkWithoutAnOpenDeviceFailsTheSend) {
    device::install_dispatcher_connection();
    link::set_link_kind(link::LinkKind::kestrel);
    link::queue_byte(7);
    link::send_final_byte(144);
    EXPECT_EQ(link::HS_ERROR(), link::k_link_failed);
    EXPECT_FALSE(link::device_connection().over_ethernet());
}

}  // namespace
