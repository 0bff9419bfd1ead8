// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "link/link_protocol.h"
#include "transport/carrier.h"
#include "transport/transports.h"

namespace {

using namespace kestrel;

// A carrier built on fresh transports has no comms mode, so every exchange fails and leaves the
// reply length at 0. A blank Ethernet address reports no_answer, while USB reports not_open.
TEST(CarrierLink, CarrierThatIsNotOpenFailsEverythingWithoutTraffic) {
    transport::Transports transports;
    transport::Carrier carrier(transports);
    transport::ReplyBuffer reply;
    const std::uint8_t request[] = {0x0B};
    EXPECT_FALSE(carrier.exchange(request, 1, 100, reply));
    EXPECT_EQ(reply.length, 0u);
    EXPECT_FALSE(carrier.over_ethernet());
    EXPECT_FALSE(carrier.device_open());
    EXPECT_EQ(carrier.open_ethernet("  "), kestrel::support::Fault::no_answer);
    EXPECT_EQ(carrier.open_usb(1, 1), kestrel::support::Fault::not_open);
    EXPECT_EQ(carrier.mode(), transport::CommsMode::none);
}

// The 9000 ms passed to exchange applies to that call only. The carrier's own time-out, set to
// 777, reads back unchanged even though the exchange fails.
TEST(CarrierLink, ExchangeTimeOutGivenForOneCallLeavesTheCarriersOwnAlone) {
    transport::Transports transports;
    transport::Carrier carrier(transports);
    carrier.set_exchange_time_out(777);
    transport::ReplyBuffer reply;
    const std::uint8_t request[] = {7, 144};
    EXPECT_FALSE(carrier.exchange(request, transport::channel::k_link, 9000, reply))
        << "no comms mode: nothing to carry it";
    EXPECT_EQ(carrier.exchange_time_out(), 777u);
}

// queue_byte and send_final_byte together form one request. With no device opened on the
// transports, the send sets HS_ERROR to k_link_failed.
TEST(CarrierLink, KestrelLinkWithoutAnOpenDeviceFailsTheSend) {
    transport::Transports transports;
    link::Link link(transports);
    link.set_kind(link::LinkKind::kestrel);
    link.queue_byte(7);
    link.send_final_byte(144);
    EXPECT_EQ(link.HS_ERROR(), link::k_link_failed);
    EXPECT_FALSE(link.carrier().over_ethernet());
}

// Both links share one set of transports, yet failing the first changes only its own status.
// status_prefix is empty for a good link.
TEST(CarrierLink, EachLinkKeepsItsOwnStatusWord) {
    transport::Transports transports;
    link::Link first(transports);
    link::Link second(transports);
    first.set_kind(link::LinkKind::kestrel);
    first.send_final_byte(144);
    EXPECT_TRUE(first.failed());
    EXPECT_FALSE(second.failed());
    EXPECT_STREQ(first.status_prefix(), "(HS_ERROR=0!!!)");
    EXPECT_STREQ(second.status_prefix(), "");
}

}  // namespace
