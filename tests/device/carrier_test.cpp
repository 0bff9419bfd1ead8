// SPDX-License-Identifier: MIT
#include "transport/carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "device/interface_requests.h"
#include "support/message_sink.h"
#include "pty_pair.h"
#include "test_network.h"
#include "transport/ethernet_transport.h"
#include "link/link_protocol.h"
#include "transport/serial_transport.h"
#include "transport/transports.h"
#include "transport_test_support.h"

namespace {

namespace transport = kestrel::transport;
using Bytes = std::vector<std::uint8_t>;
using kestrel::test::FakePeer;
using kestrel::test::PeerDatagram;

class CarrierTest : public ::testing::Test {
protected:
    // The carrier's messages are collected in order so tests can compare them exactly.
    void SetUp() override {
        kestrel::test::use_private_registry();
        sink.set_observer([this](std::string_view text) { messages.emplace_back(text); });
        carrier.set_message_sink(&sink);
    }
    void TearDown() override {
        // The carrier is closed before the Ethernet transport shuts down, which only some tests
        // started.
        carrier.close();
        transports.ethernet.shut_down();
    }
    bool exchange(const Bytes& request, std::uint8_t channel) {
        // True only when the carrier returned a value; the received bytes are left in reply.
        return carrier.exchange(request, channel, reply).has_value();
    }

    std::vector<std::string> messages;
    kestrel::support::MessageSink sink;
    transport::Transports transports;
    // Declared after transports, which it takes, and before carrier, which refers into it.
    kestrel::link::Link link{transports};
    transport::Carrier& carrier = link.carrier();
    transport::ReplyBuffer reply;
};

TEST_F(CarrierTest, WithoutAnOpenDeviceEveryModeFailsWithItsMessage) {
    EXPECT_EQ(carrier.mode(), transport::CommsMode::none);
    EXPECT_FALSE(exchange(Bytes{0x0B}, 1));
    EXPECT_EQ(carrier.open_usb(25, 1), kestrel::support::Fault::not_open) << "no USB programmer is attached";
    EXPECT_FALSE(carrier.device_open());
    EXPECT_FALSE(exchange(Bytes{0x0B}, 1));
    // Each failed exchange with no mode logs one message, so the two exchanges give two.
    EXPECT_EQ(messages, (std::vector<std::string>{"Commsmode = Comms_nomode", "Commsmode = Comms_nomode"}));
    EXPECT_EQ(carrier.open_ethernet("   "), kestrel::support::Fault::no_answer) << "no traffic for an empty address";
    // With no transport, the text requests give fixed placeholder texts and the status request
    // gives k_transport_failure.
    EXPECT_EQ(kestrel::device::request_text(link, 0x11, {}, 1), "--h:--m");
    EXPECT_EQ(kestrel::device::request_text(link, 0x10, {}, 1), "--h--m");
    EXPECT_EQ(kestrel::device::request_text(link, 0x1E, {}, 1), "none");
    EXPECT_EQ(kestrel::device::request_text(link, 0x1D, {}, 1), "");
    EXPECT_EQ(kestrel::device::request_status(link, 0x18, {}, 1), kestrel::device::k_transport_failure);
}

TEST_F(CarrierTest, SerialProgrammerThatStaysSilentTimesOut) {
    kestrel::test::PtyPeer peer(3);
    // Opening the port directly checks that the pty exists; it is closed again so that the carrier
    // can open it.
    transports.serial.open_serial_port(3, 115200, 'N', false, 4096, 4096, 1, 8);
    ASSERT_TRUE(transports.serial.is_open());
    transports.serial.close();

    // Answer the first contact so that the open does not wait for a restart.
    std::thread answer([&] {
        // The first contact is four bytes, answered with {0x01, 0x00}.
        peer.read_exactly(4);
        peer.write({0x01, 0x00});
    });
    ASSERT_TRUE(carrier.open_serial(3));
    answer.join();
    EXPECT_EQ(carrier.mode(), transport::CommsMode::serial);

    messages.clear();
    carrier.set_exchange_time_out(100);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(exchange(Bytes{0x0B}, 1));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(messages, std::vector<std::string>{"Serial timed out"});
    // The time-out counts in 55 ms ticks, so 100 ms rounds up to two ticks, 110 ms. 400 ms bounds
    // the wait from above.
    EXPECT_GE(waited, std::chrono::milliseconds(110)) << "100 ms is two ticks of 55 ms";
    EXPECT_LT(waited, std::chrono::milliseconds(400));
    // The peer sees exactly one frame, so a timed-out exchange is not retried.
    EXPECT_EQ(peer.read_all(), kestrel::transport::serial::build_frame(Bytes{0x0B}, 1));
}

TEST_F(CarrierTest, SerialReplyIsReadAndPendingInputIsDroppedFirst) {
    kestrel::test::PtyPeer peer(4);
    std::thread answer([&] {
        peer.read_exactly(4);
        peer.write({0x01, 0x00});
    });
    ASSERT_TRUE(carrier.open_serial(4));
    answer.join();
    peer.write({0x09, 0x09, 0x09});  // left-overs of an earlier reply
    peer.read_all(50);
    std::thread answer_with_300([&] {
        peer.read_exactly(4);
        // Bytes 0x01 0x2C give a length of 300 (1 × 256 + 44). Reading 300 shows the three stale
        // 0x09 bytes were dropped, not taken as a header.
        Bytes frame{0x00, 0x01, 0x2C};
        frame.insert(frame.end(), 300, 'K');
        peer.write(frame);
    });
    EXPECT_TRUE(exchange(Bytes{0x0B}, 1));
    answer_with_300.join();
    EXPECT_EQ(reply.length, 300u);
}

TEST_F(CarrierTest, EthernetExchangeWithoutReplyLeavesThreeBytesWithZeroStatus) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    transports.ethernet.start_up();
    int asked = 0;
    FakePeer peer("127.0.0.2", 8738, [&](const PeerDatagram& d, const FakePeer::Send& send) {
        // Only the open's identification is answered, with a type-4 header and a data reply, so
        // the exchange below gets no reply.
        if (++asked == 1) {  // the identification of the open
            send(FakePeer::header(4, d.block()));
            send(FakePeer::data_reply(d.block(), "K&X KESTREL"));
        }
    });
    // The surrounding spaces are trimmed; the peer reports the bare address.
    ASSERT_TRUE(carrier.open_ethernet(" 127.0.0.2 "));
    EXPECT_TRUE(carrier.device_open());
    EXPECT_EQ(carrier.peer().address(), "127.0.0.2");

    carrier.set_exchange_time_out(20);
    EXPECT_FALSE(exchange(Bytes{0x5F}, 24));
    EXPECT_EQ(reply.length, 3u);
    EXPECT_EQ(reply.bytes[0], 0);
    EXPECT_EQ(reply.bytes[1], 0);
}

TEST_F(CarrierTest, EthernetOpenFailsWhenTheIdentityIsWrong) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    transports.ethernet.start_up();
    FakePeer peer("127.0.0.2", 8738, [&](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::header(4, d.block()));
        send(FakePeer::data_reply(d.block(), "XYZ"));
    });
    // "XYZ" is an answer but not a programmer's identity, so the open is refused and the mode
    // stays none.
    EXPECT_EQ(carrier.open_ethernet("127.0.0.2"), kestrel::support::Fault::refused) << "something answered, not a programmer";
    EXPECT_EQ(carrier.mode(), transport::CommsMode::none);
    EXPECT_FALSE(carrier.device_open());
}

TEST_F(CarrierTest, SendOnlyResendsOnceAfterANak) {
    KESTREL_REQUIRE_TEST_NAMESPACE();
    transports.ethernet.start_up();
    FakePeer peer("127.0.0.2", 8738, [&](const PeerDatagram& d, const FakePeer::Send& send) {
        // Datagrams whose sixth byte is 0x0B are identity requests. Any other datagram gets a
        // type-4 header if its type is 7 and a type-6 header otherwise.
        if (d.bytes.size() > 5 && d.bytes[5] == 0x0B) {
            send(FakePeer::header(4, d.block()));
            send(FakePeer::data_reply(d.block(), "K&X"));
            return;
        }
        send(FakePeer::header(d.type() == 7 ? 4 : 6, d.block()));
    });
    ASSERT_TRUE(carrier.open_ethernet("127.0.0.2"));
    carrier.send_only(Bytes{0x03}, 2);
    const auto sent = peer.received();
    // The identification, the type-3 send answered with type 6, and one type-7 resend of the same
    // block that gets type 4.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].type(), 3);
    EXPECT_EQ(sent[2].type(), 7);
    EXPECT_EQ(sent[1].block(), sent[2].block());
}

}  // namespace
