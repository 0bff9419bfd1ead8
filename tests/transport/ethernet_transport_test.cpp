// SPDX-License-Identifier: MIT
#include "transport/ethernet_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_network.h"
#include "support/message_sink.h"
#include "transport/reply_buffer.h"
#include "transport_test_support.h"

namespace {

namespace ethernet = kestrel::transport::ethernet;
using kestrel::test::FakePeer;
using kestrel::test::PeerDatagram;

constexpr const char* k_peer_ip = "127.0.0.2";
constexpr std::uint16_t k_port = 8738;

// Each test starts with the transport started and its socket active, and ends with shut_down.
class EthernetTransport : public ::testing::Test {
protected:
    void SetUp() override {
        KESTREL_REQUIRE_TEST_NAMESPACE();
        kestrel::test::use_private_registry();
        ethernet_.start_up();
        ASSERT_TRUE(ethernet_.socket_active());
    }
    void TearDown() override { ethernet_.shut_down(); }

    // Sends one command through transact_block to peer_, with no message sink and channel 24
    // unless given. The reply lands in reply_.
    bool transact(const std::vector<std::uint8_t>& stream, std::uint32_t time_out_ms,
                  ethernet::TransactOutcome& outcome, std::uint8_t channel = 24) {
        return ethernet_.transact_block(nullptr, peer_, stream, channel, time_out_ms, false, outcome, reply_);
    }
    // Reads the reply payload as text so it can be compared with string literals.
    std::string response_text() const { return std::string(reply_.payload().begin(), reply_.payload().end()); }

    ethernet::EthernetTransport ethernet_;
    ethernet::Peer peer_{k_peer_ip, k_port};
    kestrel::transport::ReplyBuffer reply_;
};

TEST_F(EthernetTransport, CommandIsAcknowledgedAndItsReplyLandsInTheCallersBuffer) {
    // The peer sends a type-4 header and then a data reply, both carrying the block of the command
    // it received.
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::header(4, d.block()));
        send(FakePeer::data_reply(d.block(), "reply bytes"));
    });
    ASSERT_TRUE(peer.bound());
    ethernet_.set_block_number(0x1234);
    ethernet::TransactOutcome outcome;
    ASSERT_TRUE(transact({0x41, 0x42, 0x43}, 1000, outcome, 24));
    EXPECT_EQ(outcome, ethernet::TransactOutcome::reply_received);
    EXPECT_EQ(response_text(), "reply bytes");
    // A successful transact moves the block on by one, from 0x1234 to 0x1235.
    EXPECT_EQ(ethernet_.block_number(), 0x1235);
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 1u);
    // The command on the wire is type 3 big-endian, then block 0x1234, then the channel byte 24,
    // then the stream bytes.
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0x00, 0x03, 0x12, 0x34, 24, 0x41, 0x42, 0x43}));
}

TEST_F(EthernetTransport, NakEndsTheWaitAndAResendCarriesType7WithTheSameBlock) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        // Answers type 4 only to a type-7 resend and type 6 to anything else. The expectations
        // below show that 6 yields nak_received and 4 yields ack_received.
        send(FakePeer::header(d.type() == 7 ? 4 : 6, d.block()));
    });
    std::vector<std::string> diagnostics;
    kestrel::support::MessageSink sink;
    sink.set_observer([&](std::string_view text) { diagnostics.emplace_back(text); });
    ethernet_.set_block_number(0x00AB);
    ethernet::SendOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    // With the false flag the command goes out as type 3. The NAK ends the wait well before the
    // 5000 ms time-out.
    EXPECT_FALSE(ethernet_.send_block_wait_ack(&sink, peer_, std::vector<std::uint8_t>{0x03}, 2, 5000, false, outcome));
    EXPECT_EQ(outcome, ethernet::SendOutcome::nak_received);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    ASSERT_EQ(diagnostics.size(), 1u);
    // The diagnostic names the target address and gives the block as four hex digits.
    EXPECT_EQ(diagnostics[0], "*** Recived NAK on IP 127.0.0.2 block number 00AB");

    // The true flag resends the command as type 7 with the unchanged block, which this peer
    // acknowledges.
    EXPECT_TRUE(ethernet_.send_block_wait_ack(&sink, peer_, std::vector<std::uint8_t>{0x03}, 2, 5000, true, outcome));
    EXPECT_EQ(outcome, ethernet::SendOutcome::ack_received);
    EXPECT_EQ(ethernet_.block_number(), 0x00AB) << "only transact_block advances the block";
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type(), 3);
    EXPECT_EQ(sent[1].type(), 7);
    EXPECT_EQ(sent[1].block(), 0x00AB);
}

TEST_F(EthernetTransport, SilentProgrammerCostsTwoPassesOfAckAndReplyWaits) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram&, const FakePeer::Send&) {});
    constexpr std::uint32_t k_time_out = 100;
    // The expected cost is 2 × (2 × 250 + 100 + 200) = 1600 ms, accepted within 10 percent (1440
    // to 1760 ms).
    const auto expected = std::chrono::milliseconds(2 * (2 * 250 + k_time_out + 200));
    const std::uint16_t block = ethernet_.block_number();
    ethernet::TransactOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(transact({0x5F}, k_time_out, outcome));
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(outcome, ethernet::TransactOutcome::no_reply);
    EXPECT_GE(cost.count(), expected.count() * 0.9);
    EXPECT_LE(cost.count(), expected.count() * 1.1);
    // Prints the measured cost next to the formula so timing drift can be seen in passing runs
    // too.
    std::cout << "silent programmer cost " << cost.count() << " ms (formula " << expected.count() << " ms)\n";
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 4u) << "two tries per pass, two passes";
    // Retries reuse the original block instead of taking a new one.
    for (const auto& d : sent) EXPECT_EQ(d.block(), block);
    EXPECT_EQ(ethernet_.block_number(), ethernet::next_block_number(block)) << "advanced even on failure";
}

TEST(EthernetBlockNumbers, RunFrom1To65534AndWrapTo1) {
    struct Case {
        std::uint16_t block, next;
    };
    // 65534 wraps to 1, so neither 0 nor 65535 is ever produced.
    for (auto c : {Case{1, 2}, Case{0x7FFF, 0x8000}, Case{65533, 65534}, Case{65534, 1}})
        EXPECT_EQ(ethernet::next_block_number(c.block), c.next) << c.block;
}

TEST_F(EthernetTransport, BlockNumberOnTheWireWrapsAfter65534) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::header(4, d.block()));
        send(FakePeer::data_reply(d.block(), "x"));
    });
    ethernet_.set_block_number(65533);
    ethernet::TransactOutcome outcome;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(transact({0x01}, 500, outcome));
    std::vector<std::uint16_t> blocks;
    for (const auto& d : peer.received()) blocks.push_back(d.block());
    // Three successful calls starting at 65533 put 65533, 65534 and then 1 on the wire.
    EXPECT_EQ(blocks, (std::vector<std::uint16_t>{65533, 65534, 1}));
}

TEST_F(EthernetTransport, FreshStartNeverUsesBlockZero) {
    // start_up is repeated so that every starting block it picks is checked to lie in 1..65534.
    for (int i = 0; i < 50; ++i) {
        ethernet_.start_up();
        EXPECT_GE(ethernet_.block_number(), 1);
        EXPECT_LE(ethernet_.block_number(), 65534);
    }
}

TEST_F(EthernetTransport, RepliesAreAcceptedOnlyFromTheTargetAddressText) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::header(4, d.block()));
        send(FakePeer::data_reply(d.block(), "from the peer"));
    });
    // The same host written with leading zeros: the datagrams reach it, but its
    // replies come from "127.0.0.2", which is not the target text.
    peer_ = ethernet::Peer("127.000.000.002", k_port);
    ethernet::TransactOutcome outcome;
    // With a 50 ms time-out, the call gives up after the same four sends a silent programmer gets.
    EXPECT_FALSE(transact({0x01}, 50, outcome));
    EXPECT_EQ(peer.received().size(), 4u);
}

TEST_F(EthernetTransport, MalformedAndForeignDatagramsAreSkippedWithoutHarm) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        const std::uint16_t block = d.block();
        // Datagrams of 0 to 3 bytes are too short to hold a header.
        send({});
        send({0x00});
        send({0x00, 0x03});
        send({0x00, 0x03, static_cast<std::uint8_t>(block >> 8)});
        send(FakePeer::header(5, block));                                   // unknown type
        // Data replies for the blocks just after and just before the awaited one are both passed
        // over.
        send(FakePeer::data_reply(static_cast<std::uint16_t>(block + 1), "wrong block"));
        send(FakePeer::header(4, block));
        send(FakePeer::data_reply(static_cast<std::uint16_t>(block - 1), "old block"));
        send(FakePeer::data_reply(block, "the reply"));
    });
    ethernet::TransactOutcome outcome;
    // The genuine reply comes after eight bad datagrams and is still found within a single wait.
    ASSERT_TRUE(transact({0x01}, 1000, outcome));
    EXPECT_EQ(response_text(), "the reply");
    EXPECT_EQ(peer.received().size(), 1u) << "no resend was needed";
}

TEST_F(EthernetTransport, ReplyFromAnotherSenderIsIgnoredEvenWithTheRightHeader) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        // First an impostor on 127.0.0.3 sends a matching reply, then the peer answers.
        const auto port = ntohs(d.from.sin_port);
        // The impostor sends to the transport's own address and port, so only its source address
        // tells it apart.
        kestrel::test::send_from("127.0.0.3", "127.0.0.1", port, FakePeer::header(4, d.block()));
        kestrel::test::send_from("127.0.0.3", "127.0.0.1", port, FakePeer::data_reply(d.block(), "impostor"));
        send(FakePeer::header(4, d.block()));
        send(FakePeer::data_reply(d.block(), "genuine"));
    });
    ethernet::TransactOutcome outcome;
    ASSERT_TRUE(transact({0x01}, 1000, outcome));
    EXPECT_EQ(response_text(), "genuine");
}

// Another process on the programmer's own host answers first, from a port of
// its own; then the programmer gives `genuine` (nothing when empty).
using Datagrams = std::vector<std::vector<std::uint8_t>>;

// Builds a handler that sends a stray ACK and data reply to the requester's port first, then each
// datagram genuine(block) returns. The request's block is passed in so those datagrams can match
// it.
FakePeer::Handler stray_from_another_port_then(std::function<Datagrams(std::uint16_t)> genuine) {
    return [genuine](const PeerDatagram& d, const FakePeer::Send& send) {
        const auto host_port = ntohs(d.from.sin_port);
        kestrel::test::send_from(k_peer_ip, "127.0.0.1", host_port, FakePeer::header(4, d.block()));
        kestrel::test::send_from(k_peer_ip, "127.0.0.1", host_port, FakePeer::data_reply(d.block(), "stray"));
        for (const auto& bytes : genuine(d.block())) send(bytes);
    };
}

TEST_F(EthernetTransport, DatagramsFromAnotherPortOfTheProgrammersAddressAreIgnored) {
    {
        // The full reply from the peer's own port wins over the stray one that arrived first.
        FakePeer peer(k_peer_ip, k_port, stray_from_another_port_then([](std::uint16_t block) {
            return Datagrams{FakePeer::header(4, block), FakePeer::data_reply(block, "genuine")};
        }));
        ethernet::TransactOutcome outcome;
        ASSERT_TRUE(transact({0x01}, 1000, outcome));
        EXPECT_EQ(response_text(), "genuine");
    }
    {
        FakePeer peer(k_peer_ip, k_port, stray_from_another_port_then([](std::uint16_t block) {
            return Datagrams{FakePeer::header(6, block)};
        }));
        ethernet::SendOutcome outcome;
        // The peer's only answer of its own is a NAK; getting nak_received shows that the stray
        // ACK ahead of it was passed over.
        EXPECT_FALSE(ethernet_.send_block_wait_ack(nullptr, peer_, std::vector<std::uint8_t>{0x03}, 2, 1000, false, outcome));
        EXPECT_EQ(outcome, ethernet::SendOutcome::nak_received) << "the stray ACK was taken for the programmer's";
    }
    {
        FakePeer peer(k_peer_ip, k_port, stray_from_another_port_then([](std::uint16_t) {
            return Datagrams{};
        }));
        // Only stray datagrams arrive, so the presence query fails after a single send.
        EXPECT_FALSE(ethernet_.query_server_presence(peer_, 300)) << "only the stray process answered";
        EXPECT_EQ(peer.received().size(), 1u);
    }
}

// The largest reply the protocol allows is 8192 payload bytes. A longer
// datagram is no reply of this protocol: its head must not pass for a whole
// reply (nor its padding for text), so it is passed over like a stray.
TEST_F(EthernetTransport, OversizedDatagramIsPassedOverAndTheLargestReplyIsTakenWhole) {
    struct Case {
        std::size_t first_payload;
        std::string expected;
    };
    // An 8192-byte payload is taken whole. The 8193-byte and 60 KiB datagrams are passed over, so
    // the "genuine" reply that follows is taken instead.
    for (const auto& c : {Case{8192, std::string(8192, 'Z')}, Case{8193, "genuine"}, Case{60 * 1024, "genuine"}}) {
        FakePeer peer(k_peer_ip, k_port, [&](const PeerDatagram& d, const FakePeer::Send& send) {
            send(FakePeer::header(4, d.block()));
            send(FakePeer::data_reply(d.block(), std::string(c.first_payload, 'Z')));
            send(FakePeer::data_reply(d.block(), "genuine"));
        });
        ethernet::TransactOutcome outcome;
        ASSERT_TRUE(transact({0x01}, 1000, outcome)) << c.first_payload;
        // Compared with ==, so a failure prints reply_.length rather than an 8192-byte string.
        EXPECT_TRUE(response_text() == c.expected)
            << "a reply after " << c.first_payload << " bytes came out as " << reply_.length << " bytes";
    }
}

TEST_F(EthernetTransport, ReplyWithoutPayloadSucceedsWithAnEmptyResponse) {
    struct Case {
        std::size_t datagram_size;
    };
    // Reply datagrams of 4, 5 and 6 bytes all count as a successful reply with no payload.
    for (auto c : {Case{4}, Case{5}, Case{6}}) {
        FakePeer peer(k_peer_ip, k_port, [&](const PeerDatagram& d, const FakePeer::Send& send) {
            send(FakePeer::header(4, d.block()));
            auto reply = FakePeer::data_reply(d.block(), "");
            reply.resize(c.datagram_size);
            send(reply);
        });
        // Fills the buffer first, so an empty result shows it was cleared rather than left
        // untouched.
        reply_.assign(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7});
        ethernet::TransactOutcome outcome;
        EXPECT_TRUE(transact({0x01}, 1000, outcome)) << c.datagram_size;
        EXPECT_EQ(reply_.length, 0u) << c.datagram_size;
    }
}

TEST_F(EthernetTransport, ReplyThatOvertakesALostAckIsKeptAndTheCommandNotSentTwice) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        // Only a data reply is sent, with no ACK header before it.
        send(FakePeer::data_reply(d.block(), "no ack came"));
    });
    ethernet::TransactOutcome outcome;
    ASSERT_TRUE(transact({0x41}, 1000, outcome));
    EXPECT_EQ(response_text(), "no ack came");
    // The data reply alone completes the transaction, so the command is not resent.
    EXPECT_EQ(peer.received().size(), 1u);
}

TEST_F(EthernetTransport, PresenceQueryIsAnsweredByTheTargetOnly) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::data_reply(d.block(), "here"));
    });
    ethernet_.set_block_number(0x0102);
    EXPECT_TRUE(ethernet_.query_server_presence(peer_, 500));
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 1u);
    // The presence query is type 3, then block 0x0102, then 0x01 0x20, then "Server" and a
    // terminating zero byte.
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0x00, 0x03, 0x01, 0x02, 0x01, 0x20, 'S', 'e', 'r', 'v', 'e',
                                                        'r', 0x00}));
    // Like transact_block, the presence query advances the block.
    EXPECT_EQ(ethernet_.block_number(), 0x0103);

    peer_ = ethernet::Peer("127.0.0.4", k_port);  // nobody there
    EXPECT_FALSE(ethernet_.query_server_presence(peer_, 100));
}

TEST_F(EthernetTransport, WithoutASocketNothingIsSentAndEverythingFails) {
    FakePeer peer(k_peer_ip, k_port, [](const PeerDatagram& d, const FakePeer::Send& send) {
        send(FakePeer::data_reply(d.block(), "x"));
    });
    // With the socket closed, all three entry points fail and the peer receives nothing.
    ethernet_.shut_down();
    ethernet::TransactOutcome transact_outcome;
    ethernet::SendOutcome send_outcome;
    EXPECT_FALSE(transact({0x01}, 100, transact_outcome));
    EXPECT_FALSE(ethernet_.send_block_wait_ack(nullptr, peer_, std::vector<std::uint8_t>{0x01}, 1, 100, false, send_outcome));
    EXPECT_FALSE(ethernet_.query_server_presence(peer_, 100));
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(EthernetTransport, BindingToAnAddressThatIsNotOursFailsAndAnyInterfaceWorks) {
    EXPECT_FALSE(ethernet_.bind_local_interface("192.0.2.1"));
    EXPECT_FALSE(ethernet_.socket_active());
    EXPECT_TRUE(ethernet_.bind_local_interface("127.0.0.1"));
    EXPECT_TRUE(ethernet_.bind_local_interface(""));
    EXPECT_TRUE(ethernet_.socket_active());
}

}  // namespace
