// SPDX-License-Identifier: MIT
#include "transport/ethernet_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_network.h"
#include "transport/ethernet_transport.h"
#include "transport_test_support.h"

namespace {

namespace ethernet = kestrel::transport::ethernet;
using kestrel::test::FakePeer;
using kestrel::test::PeerDatagram;

// Programmers on the far side of the namespace's veth pair. A broadcast
// reaches only sockets bound to every address, so one listener takes the
// requests and each programmer answers from a socket bound to its own address.
class FakeProgrammers {
public:
    // address -> the replies it sends (more than one: duplicates)
    explicit FakeProgrammers(std::map<std::string, std::vector<std::string>> replies) : replies_(std::move(replies)) {
        // Each address gets its own socket, bound to that address on the programmer port. Its
        // handler does nothing, because only the listener below sees broadcasts; these sockets
        // exist so that replies leave from the programmer's own address.
        for (const auto& [address, texts] : replies_)
            faces_[address] = std::make_unique<FakePeer>(address, kestrel::transport::k_programmer_udp_port,
                                                          [](const PeerDatagram&, const FakePeer::Send&) {}, true);
        // Bound to every address so that the transport's broadcast reaches it. The handler
        // captures this, so it reads the replies_ and faces_ filled just above.
        listener_ = std::make_unique<FakePeer>(
            "0.0.0.0", kestrel::transport::k_programmer_udp_port,
            [this](const PeerDatagram& request, const FakePeer::Send&) {
                // Only a 6-byte request whose bytes 4 and 5 are 0x01 and 0x20 is answered; any
                // other datagram is dropped without a reply.
                if (request.bytes.size() != 6 || request.bytes[4] != 0x01 || request.bytes[5] != 0x20) return;
                for (const auto& [address, texts] : replies_) {
                    // Replies go out through that address's own socket, so the transport sees each
                    // programmer's address as the sender. They go back to the address and port the
                    // request came from.
                    const int fd = faces_.at(address)->descriptor();
                    auto send = [&](const std::vector<std::uint8_t>& bytes) {
                        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&request.from),
                                 sizeof request.from);
                    };
                    // A type-4 header comes first, carrying the request's block so the replies
                    // match it. Then one data reply follows per text, so a second text for the
                    // same address arrives as a duplicate.
                    send(FakePeer::header(4, request.block()));
                    for (const auto& text : texts) send(FakePeer::data_reply(request.block(), text));
                }
            },
            true);
    }
    // Ready only when every per-address socket and the listener are bound. Tests assert this
    // before broadcasting so that no request is lost.
    bool bound() const {
        for (const auto& [address, face] : faces_)
            if (!face->bound()) return false;
        return listener_->bound();
    }
    // Counts the datagrams that reached the listener, which shows how many discovery broadcasts
    // went out.
    std::size_t requests_seen() { return listener_->received().size(); }

private:
    std::map<std::string, std::vector<std::string>> replies_;
    std::map<std::string, std::unique_ptr<FakePeer>> faces_;
    // Declared last so it is destroyed first, while the replies_ and faces_ its handler reads
    // still exist.
    std::unique_ptr<FakePeer> listener_;
};

// Each test starts with the transport started and its socket active, and ends with shut_down.
class EthernetDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        KESTREL_REQUIRE_TEST_NAMESPACE();
        kestrel::test::use_private_registry();
        ethernet_.start_up();
        // Ends the test at once if start_up left no socket, since every test here sends.
        ASSERT_TRUE(ethernet_.socket_active());
    }
    void TearDown() override { ethernet_.shut_down(); }

    ethernet::EthernetTransport ethernet_;
};

TEST_F(EthernetDiscovery, FindsEveryProgrammerSortedByAddressTextAndIgnoresDuplicates) {
    FakeProgrammers programmers({
        {"10.77.0.9", {"K&X,13,Nine,SAP,1,0,A,B,Rev. C,02:4B:58:00:00:09,60,0,,,", "K&X,13,Impostor,,,,"}},
        {"10.77.0.10", {"K&X,14,Ten,SAP,1,0,A,B,Rev. C,02:4B:58:00:00:0A,3600,86400,,,"}},
        {"10.77.0.3", {"not an identity line"}},
    });
    ASSERT_TRUE(programmers.bound());
    ethernet_.broadcast_find_kestrels();
    ASSERT_EQ(ethernet_.discover(), 3);
    EXPECT_EQ(programmers.requests_seen(), 1u);

    EXPECT_EQ(ethernet_.discovery_record(1).ip_address, "10.77.0.10");
    EXPECT_EQ(ethernet_.discovery_record(1).device_name, "Ten");
    // The reply's 86400-second field is shown as one day and zero hours.
    EXPECT_EQ(ethernet_.discovery_record(1).second_duration, "01d00h");
    EXPECT_EQ(ethernet_.discovery_record(2).ip_address, "10.77.0.3");
    // A reply that is not an identity line still makes a record, with model code 255 and an empty
    // name.
    EXPECT_EQ(ethernet_.discovery_record(2).model_code, 255) << "found, though its reply is not an identity";
    EXPECT_EQ(ethernet_.discovery_record(2).device_name, "");
    EXPECT_EQ(ethernet_.discovery_record(3).ip_address, "10.77.0.9");
    EXPECT_EQ(ethernet_.discovery_record(3).device_name, "Nine") << "the first reply of an address counts";
}

TEST_F(EthernetDiscovery, NameLookupIgnoresCaseOnlyAmongCachedResults) {
    FakeProgrammers programmers({
        {"10.77.0.4", {"K&X,13,BENCH,SAP,1,0,A,B,R,M,0,0,,,"}},
        {"10.77.0.5", {"K&X,13,Line 2,SAP,1,0,A,B,R,M,0,0,,,"}},
    });
    ASSERT_TRUE(programmers.bound());
    std::string address;
    // Nothing cached yet: a fresh discovery, compared case-sensitively.
    EXPECT_FALSE(ethernet_.find_kestrel_by_name("bench", address, 255));
    EXPECT_EQ(programmers.requests_seen(), 1u);
    // Now cached: the case no longer matters and nothing is sent.
    EXPECT_TRUE(ethernet_.find_kestrel_by_name(" bench ", address, 255));
    EXPECT_EQ(address, "10.77.0.4");
    EXPECT_EQ(programmers.requests_seen(), 1u);
    EXPECT_TRUE(ethernet_.find_kestrel_by_name("Line 2", address, 6));
    // The last argument caps the length of the copied address: 6 keeps "10.77." of 10.77.0.5.
    EXPECT_EQ(address, "10.77.");
    EXPECT_FALSE(ethernet_.find_kestrel_by_name("nobody", address, 255));
}

TEST_F(EthernetDiscovery, NoAnswersCostsOnlyTheSilenceWait) {
    ethernet_.broadcast_find_kestrels();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ethernet_.discover(), 0);
    // With nobody answering, discovery waits only for a short silence, under 200 ms here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(EthernetDiscovery, InactiveSocketLatchesEthernetUnavailable) {
    ASSERT_FALSE(ethernet_.bind_local_interface("192.0.2.1"));
    ethernet_.broadcast_find_kestrels();
    EXPECT_TRUE(ethernet_.ethernet_unavailable());
    // Binding to any interface brings the socket back, so the zero from discover below comes from
    // the latch alone.
    ASSERT_TRUE(ethernet_.bind_local_interface(""));
    EXPECT_EQ(ethernet_.discover(), 0) << "the latch stays for the rest of the process";
}

TEST_F(EthernetDiscovery, ALoadStartsWithoutTheLatch) {
    ASSERT_FALSE(ethernet_.bind_local_interface("192.0.2.1"));
    ethernet_.broadcast_find_kestrels();
    ASSERT_TRUE(ethernet_.ethernet_unavailable());
    // Only a shut_down followed by start_up clears the latch.
    ethernet_.shut_down();
    ethernet_.start_up();
    EXPECT_FALSE(ethernet_.ethernet_unavailable());
}

}  // namespace
