// SPDX-License-Identifier: MIT
// The simulator as a datagram peer: a bare host socket plays the SDK.
// Runs only inside the test network namespace (tools/netns-run).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "simulator.h"
#include "udp_peer.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::UdpPeer;
using Bytes = std::vector<std::uint8_t>;

// The address the programmer is configured with. exchange() requires every DATA reply to come from
// it.
constexpr const char* k_ip = "127.0.0.2";

class SimulatorUdp : public ::testing::Test {
protected:
    void SetUp() override {
        ProgrammerConfig config;
        config.ip = k_ip;
        config.identity.name = "Line1";
        config.identity.firmware_version = "4.10";
        config.identity.mac = {0x02, 0x4B, 0x58, 0x01, 0x02, 0x03};
        // With mac_set, the configured MAC is what request 0x0A and the info text report.
        config.identity.mac_set = true;
        // These durations come back from requests 0x10 and 0x11 as four big-endian bytes:
        // 0x00000E10 is 3600 and 0x00015FCD is 90061.
        config.identity.first_duration_s = 3600;
        config.identity.second_duration_s = 90061;
        id_ = sim_.add_programmer(config);
    }

    // One exchange as the SDK does it: ACK first, then the DATA reply.
    Bytes exchange(std::uint16_t block, std::uint8_t channel, Bytes command) {
        host_.send(k_ip, block, channel, std::move(command));
        const auto ack = host_.receive();
        EXPECT_TRUE(ack);
        if (!ack) return {};
        EXPECT_EQ(ack->type(), wire::k_type_ack);
        EXPECT_EQ(ack->block(), block);
        const auto data = host_.receive();
        EXPECT_TRUE(data);
        if (!data) return {};
        EXPECT_EQ(data->type(), wire::k_type_data);
        EXPECT_EQ(data->block(), block);
        EXPECT_EQ(data->from, k_ip);
        return data->payload();
    }

    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

    Simulator sim_;
    UdpPeer host_;
    int id_ = 0;
};

TEST_F(SimulatorUdp, AnswersTheInterfaceRequestsOfIdentificationAndConnecting) {
    struct Case {
        std::uint8_t channel;
        std::uint8_t code;
        Bytes reply;
    };
    const Case cases[] = {
        {1, 0x0A, {0x02, 0x4B, 0x58, 0x01, 0x02, 0x03}},
        {1, 0x0B, text("K&X KESTREL PROGRAMMER")},
        {1, 0x10, {0x00, 0x00, 0x0E, 0x10}},
        {1, 0x11, {0x00, 0x01, 0x5F, 0xCD}},
        {1, 0x16, text("Line1")},
        {1, 0x18, {0x01}},
        {1, 0x1D, text("4.10")},
        {1, 0x20, text("K&X,13,Line1,KESTREL-SAP,1,0,A,B,Rev. C,02:4B:58:01:02:03,3600,90061,,,")},
        {2, 0x1D, {0x01}},
    };
    // Each case gets its own block number from 100 upward, so none looks like a resend of the one
    // before.
    std::uint16_t block = 100;
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(block++, c.channel, {c.code}), c.reply) << "request " << int(c.code);
    }
    // Every case ran exactly once and none was unknown.
    EXPECT_EQ(sim_.counters(id_).requests_executed, std::size(cases));
    EXPECT_EQ(sim_.counters(id_).unknown_requests, 0u);
}

TEST_F(SimulatorUdp, UnknownRequestGetsAZeroStatusAndIsCounted) {
    // An unknown request gets a single zero byte on either channel, and both are counted.
    EXPECT_EQ(exchange(7, 24, {0x41, 0x00, 0x01}), Bytes{0x00});
    EXPECT_EQ(exchange(8, 1, {0x77}), Bytes{0x00});
    EXPECT_EQ(sim_.counters(id_).unknown_requests, 2u);
}

TEST_F(SimulatorUdp, ResentBlockIsAnsweredAgainButExecutedOnce) {
    std::atomic<int> runs{0};  // counted on the simulator's thread
    sim_.set_handler(id_, 24, 65, [&](ProgrammerState&, const Request&) {
        ++runs;
        return Reply::of({0xFF, 0xFF, 0xEE});
    });
    // Sending the same block number with the same bytes twice answers the second from the cache:
    // the handler runs once and the duplicate is counted.
    const Bytes first = exchange(42, 24, {65});
    const Bytes again = exchange(42, 24, {65});
    EXPECT_EQ(first, (Bytes{0xFF, 0xFF, 0xEE}));
    EXPECT_EQ(again, first);
    EXPECT_EQ(runs, 1);
    const Counters counters = sim_.counters(id_);
    EXPECT_EQ(counters.requests_executed, 1u);
    EXPECT_EQ(counters.duplicates_answered, 1u);
    EXPECT_EQ(sim_.count_executed(id_, 24, 65), 1u);
}

TEST_F(SimulatorUdp, SameBlockNumberWithOtherBytesIsANewCommand) {
    // A host reuses the block number after a command that expected no reply.
    exchange(9, 1, {0x16});
    EXPECT_EQ(exchange(9, 1, {0x1D}), text("4.10"));
    EXPECT_EQ(sim_.counters(id_).requests_executed, 2u);
    EXPECT_EQ(sim_.counters(id_).duplicates_answered, 0u);
}

TEST_F(SimulatorUdp, CopyOfAnOlderBlockArrivingLateRunsAgainAndIsCounted) {
    // Only the last answer is remembered: a copy that a network held back
    // past a newer block reaches the target a second time.
    exchange(50, 24, {95});
    // The second copy of block 50 comes from the cache. Block 51 then replaces the remembered
    // answer, so a third copy of 50 is executed again.
    exchange(50, 24, {95});
    EXPECT_EQ(sim_.counters(id_).blocks_run_again, 0u) << "answered from the cache, not run";
    exchange(51, 1, {0x1D});
    exchange(50, 24, {95});
    const Counters counters = sim_.counters(id_);
    EXPECT_EQ(counters.blocks_run_again, 1u);
    EXPECT_EQ(sim_.count_executed(id_, 24, 95), 2u);
}

TEST_F(SimulatorUdp, NakRefusesTheBlockAndTheResendIsExecuted) {
    Faults faults;
    // nak_blocks = 1 refuses only the next block.
    faults.nak_blocks = 1;
    sim_.set_faults(id_, faults);

    host_.send(k_ip, 300, 1, {0x0B});
    const auto nak = host_.receive();
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->type(), wire::k_type_nak);
    EXPECT_EQ(nak->block(), 300);
    EXPECT_FALSE(host_.receive(200ms)) << "a refused block gets nothing but the NAK";
    EXPECT_EQ(sim_.counters(id_).requests_executed, 0u);

    // The resend carries k_type_data_resent and is executed normally. The NAK is counted and
    // nak_blocks has counted down to 0.
    host_.send(k_ip, 300, 1, {0x0B}, wire::k_type_data_resent);
    const auto ack = host_.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type(), wire::k_type_ack);
    const auto data = host_.receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload_text(), "K&X KESTREL PROGRAMMER");
    EXPECT_EQ(sim_.counters(id_).requests_executed, 1u);
    EXPECT_EQ(sim_.counters(id_).naks_sent, 1u);
    EXPECT_EQ(sim_.faults(id_).nak_blocks, 0);
}

TEST_F(SimulatorUdp, LostAckStillExecutesAndReplies) {
    Faults faults;
    faults.drop_acks = 1;
    sim_.set_faults(id_, faults);
    // With the ACK dropped, DATA is the first datagram to arrive and acks_sent stays 0.
    host_.send(k_ip, 11, 1, {0x16});
    const auto first = host_.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type(), wire::k_type_data);
    EXPECT_EQ(first->payload_text(), "Line1");
    EXPECT_EQ(sim_.counters(id_).acks_sent, 0u);
}

TEST_F(SimulatorUdp, LostReplyIsRecoveredByResendingTheBlockWithoutRunningItAgain) {
    Faults faults;
    faults.drop_replies = 1;
    sim_.set_faults(id_, faults);
    host_.send(k_ip, 12, 1, {0x16});
    const auto ack = host_.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type(), wire::k_type_ack);
    // The ACK arrives but the reply is dropped. Resending block 12 returns the remembered reply,
    // counted as a duplicate, without a second execution.
    EXPECT_FALSE(host_.receive(200ms));

    EXPECT_EQ(exchange(12, 1, {0x16}), text("Line1"));
    EXPECT_EQ(sim_.counters(id_).requests_executed, 1u);
    EXPECT_EQ(sim_.counters(id_).duplicates_answered, 1u);
}

TEST_F(SimulatorUdp, TruncatedReplyIsCutToTheScriptedLength) {
    Faults faults;
    faults.truncate_replies = 1;
    faults.truncate_to = 4;
    sim_.set_faults(id_, faults);
    host_.send(k_ip, 13, 1, {0x0B});
    const auto datagrams = host_.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].type(), wire::k_type_ack);
    // Cut to 4 bytes ending in the block number 13, the reply keeps nothing of the requested text.
    EXPECT_EQ(datagrams[1].bytes, (Bytes{0x00, 0x03, 0x00, 13}));
    // Only the next reply was cut.
    EXPECT_EQ(exchange(14, 1, {0x16}), text("Line1"));
}

TEST_F(SimulatorUdp, StrayDatagramsComeFromAnotherAddressBeforeTheRealReply) {
    Faults faults;
    faults.stray_replies = 1;
    sim_.set_faults(id_, faults);
    host_.send(k_ip, 15, 1, {0x16});
    const auto datagrams = host_.drain();
    std::vector<Datagram> real, stray;
    for (const Datagram& d : datagrams) (d.from == k_ip ? real : stray).push_back(d);
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[1].payload_text(), "Line1");
    ASSERT_EQ(stray.size(), 2u);
    for (const Datagram& d : stray) {
        EXPECT_EQ(d.from, "127.0.0.254");
        EXPECT_EQ(d.block(), 15);
    }
    EXPECT_NE(stray[1].payload_text(), "Line1");
}

TEST_F(SimulatorUdp, ReplyDelayHoldsBackOnlyTheReply) {
    Faults faults;
    faults.reply_delay = 300ms;
    sim_.set_faults(id_, faults);
    const auto sent = std::chrono::steady_clock::now();
    host_.send(k_ip, 16, 1, {0x16});
    const auto ack = host_.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type(), wire::k_type_ack);
    // The ACK comes within 250 ms, while DATA waits out the 300 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 250ms);
    const auto data = host_.receive();
    ASSERT_TRUE(data);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(data->payload_text(), "Line1");
}

TEST_F(SimulatorUdp, SilentProgrammerIgnoresEverything) {
    Faults faults;
    faults.silent = true;
    sim_.set_faults(id_, faults);
    host_.send(k_ip, 17, 1, {0x0B});
    // wait_until polls the counters, so the check does not race the simulator's thread.
    ASSERT_TRUE(sim_.wait_until(id_, [](const Counters& c) { return c.ignored_datagrams == 1; }, 2s));
    EXPECT_FALSE(host_.receive(200ms));
    EXPECT_EQ(sim_.counters(id_).requests_executed, 0u);

    // clear_faults brings back normal answers.
    sim_.clear_faults(id_);
    EXPECT_EQ(exchange(18, 1, {0x16}), text("Line1"));
}

TEST_F(SimulatorUdp, MalformedDatagramsAreIgnored) {
    host_.send_raw(k_ip, Bytes{0x00, 0x03, 0x00});                    // shorter than a header
    host_.send_raw(k_ip, Bytes{0x00, 0x03, 0x00, 0x01});              // no channel byte
    host_.send_raw(k_ip, wire::ack_datagram(wire::k_type_ack, 2));    // a host never ACKs
    host_.send_raw(k_ip, Bytes{0x00, 0x09, 0x00, 0x01, 0x01, 0x0B});  // unknown type
    // All four are counted as ignored, and none is acknowledged.
    ASSERT_TRUE(sim_.wait_until(id_, [](const Counters& c) { return c.ignored_datagrams == 4; }, 2s));
    EXPECT_FALSE(host_.receive(200ms));
    EXPECT_EQ(sim_.counters(id_).acks_sent, 0u);
}

TEST_F(SimulatorUdp, PresenceQueryIsAnsweredWithItsBlockNumber) {
    Bytes query{0x20};
    for (char c : std::string("Server")) query.push_back(static_cast<std::uint8_t>(c));
    query.push_back(0);
    // Block 0xFFFE carries 0x20, "Server" and a terminating zero. The reply only has to begin with
    // "K&X,", and exchange() has already checked that it returns block 0xFFFE.
    const Bytes reply = exchange(0xFFFE, 1, query);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "K&X,");
    EXPECT_EQ(sim_.counters(id_).presence_answers, 1u);
}

TEST_F(SimulatorUdp, ResetSilencesTheProgrammerUntilItHasRestarted) {
    Identity identity = sim_.identity(id_);
    identity.reset_duration = 400ms;
    sim_.set_identity(id_, identity);

    // Request 0x03 on channel 2 gets only an ACK. During the 400 ms reset the next request gets
    // nothing back.
    host_.send(k_ip, 20, 2, {0x03});
    const auto ack = host_.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type(), wire::k_type_ack);
    host_.send(k_ip, 21, 1, {0x1D});
    EXPECT_FALSE(host_.receive(200ms)) << "the reset gets no DATA reply and the restart no answer";
    EXPECT_EQ(sim_.counters(id_).resets, 1u);

    // Presence queries until it is back, as the SDK waits for a restart.
    bool back = false;
    // Up to 18 polls of 100 ms each, about 1.8 s, are allowed for a 400 ms restart. Any DATA
    // datagram ends the loop.
    for (std::uint16_t block = 22; block < 40 && !back; ++block) {
        host_.send(k_ip, block, 1, {0x1D});
        for (const Datagram& d : host_.drain(100ms)) back = back || d.type() == wire::k_type_data;
    }
    EXPECT_TRUE(back);
}

TEST_F(SimulatorUdp, AFirmwareRebootIsAnsweredThenSilentUntilItHasRestarted) {
    Identity identity = sim_.identity(id_);
    identity.reboot_duration = 400ms;
    sim_.set_identity(id_, identity);

    // {7, 161} on the framework channel is answered with 0xEE before the 400 ms of reboot silence.
    EXPECT_EQ(exchange(60, k_channel_framework, {7, 161}), (Bytes{0xEE}));
    host_.send(k_ip, 61, 1, {0x1D});
    EXPECT_FALSE(host_.receive(200ms)) << "the rebooting programmer does not answer";
    EXPECT_EQ(sim_.counters(id_).firmware_reboots, 1u);

    bool back = false;
    for (std::uint16_t block = 62; block < 80 && !back; ++block) {
        host_.send(k_ip, block, 1, {0x1D});
        for (const Datagram& d : host_.drain(100ms)) back = back || d.type() == wire::k_type_data;
    }
    EXPECT_TRUE(back);
}

TEST_F(SimulatorUdp, FrameworkChannelReportsTheVersionWithTheLinkAcknowledgement) {
    const Bytes reply = exchange(50, k_channel_framework, {7, 162, 2});
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0, 0, 0x01, 0x9A}));  // 410
    EXPECT_EQ(reply.back(), 0xEE);
    // {7, 163} is answered with 0x00 and then 0xEE.
    EXPECT_EQ(exchange(51, k_channel_framework, {7, 163}), (Bytes{0x00, 0xEE}));
}

TEST_F(SimulatorUdp, RequestLogKeepsTheNewestRequestsUpToItsCapacity) {
    // Request 0x16 (name) carries its block number's low byte as a tail the
    // programmer ignores, so each record shows which exchange it came from.
    const auto logged_tails = [&] {
        std::vector<std::uint8_t> tails;
        for (const RequestRecord& record : sim_.executed_requests(id_)) tails.push_back(record.bytes.back());
        return tails;
    };
    sim_.set_request_log_capacity(3);
    // Capacity 3 after five requests keeps tails 3, 4 and 5.
    for (std::uint8_t block = 1; block <= 5; ++block) exchange(block, k_channel_interface, {0x16, block});
    EXPECT_EQ(logged_tails(), (Bytes{3, 4, 5}));

    sim_.set_request_log_capacity(2);
    EXPECT_EQ(logged_tails(), (Bytes{4, 5})) << "a smaller capacity drops the oldest at once";

    // Raising the capacity keeps 4 and 5 and appends 6 to 9: six records, under the limit of 10.
    sim_.set_request_log_capacity(10);
    for (std::uint8_t block = 6; block <= 9; ++block) exchange(block, k_channel_interface, {0x16, block});
    EXPECT_EQ(logged_tails(), (Bytes{4, 5, 6, 7, 8, 9}));
}

TEST(SimulatorAddresses, RefusesAddressesThatCouldLeaveTheMachine) {
    Simulator sim;
    for (const char* ip : {"192.168.1.10", "8.8.8.8", "10.77.1.5", "0.0.0.0", "255.255.255.255"}) {
        ProgrammerConfig config;
        config.ip = ip;
        EXPECT_THROW(sim.add_programmer(config), SimError) << ip;
    }
    // A config with no address is refused too, and no failed add leaves a programmer behind.
    ProgrammerConfig nothing;
    EXPECT_THROW(sim.add_programmer(nothing), SimError);
    EXPECT_TRUE(sim.programmer_ids().empty());

    ProgrammerConfig first;
    first.ip = "127.0.0.3";
    sim.add_programmer(first);
    EXPECT_THROW(sim.add_programmer(first), SimError) << "one address, one programmer";

    Faults faults;
    // A stray sender outside the allowed addresses is refused as well. counters() throws for id 7,
    // which no programmer has.
    faults.stray_from = "192.168.0.1";
    EXPECT_THROW(sim.set_faults(1, faults), SimError);
    EXPECT_THROW(sim.counters(7), SimError);
}

TEST(SimulatorDiscovery, EveryProgrammerAnswersTheBroadcastFromItsOwnAddress) {
    Simulator sim;
    const std::vector<std::string> addresses = {"127.0.0.2", "10.77.0.3", "10.77.0.4"};
    std::vector<int> ids;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ProgrammerConfig config;
        config.ip = addresses[i];
        config.identity.name = "Line" + std::to_string(i + 1);
        ids.push_back(sim.add_programmer(config));
    }
    UdpPeer host;
    // One broadcast, block 77, must draw exactly one DATA reply from each address.
    host.send("255.255.255.255", 77, 1, {0x20});

    std::set<std::string> senders;
    std::vector<std::string> replies;
    for (const Datagram& d : host.drain()) {
        if (d.type() != wire::k_type_data) continue;
        EXPECT_EQ(d.block(), 77);
        senders.insert(d.from);
        replies.push_back(d.from + ":" + d.payload_text());
    }
    EXPECT_EQ(senders, std::set<std::string>(addresses.begin(), addresses.end()));
    ASSERT_EQ(replies.size(), 3u) << "each programmer answers once";
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies[0].rfind("10.77.0.3:K&X,13,Line2,", 0), 0u);
    for (int id : ids) EXPECT_EQ(sim.counters(id).discovery_answers, 1u);

    Faults hidden;
    hidden.ignore_discovery = true;
    sim.set_faults(ids[1], hidden);
    host.send("255.255.255.255", 78, 1, {0x20});
    senders.clear();
    for (const Datagram& d : host.drain())
        if (d.type() == wire::k_type_data) senders.insert(d.from);
    EXPECT_EQ(senders, (std::set<std::string>{"127.0.0.2", "10.77.0.4"}));
}

}  // namespace
}  // namespace kestrel::sim
