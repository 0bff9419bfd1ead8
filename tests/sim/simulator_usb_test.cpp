// SPDX-License-Identifier: MIT
// The simulator's USB face: the frames a programmer takes on pipe 0x02 and
// answers on pipe 0x81, moved through the USB driver test double as the
// SDK's transport moves them. Runs inside tools/netns-run.

#include <gtest/gtest.h>

#include "control.h"
#include "usb_double_host.h"
#include "usb_frames.h"
#include "wire.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::UsbHost;
using testing::match;
using testing::meridian_frame;
using testing::reply_payload;
using testing::standard_frame;

// Exercises the simulator's USB face end to end: each test attaches a programmer to the driver
// double, writes command frames as host transfers and reads the replies back. The fixture
// registers an echo handler under k_echo on the interface channel, so a frame that arrives whole
// returns its own pattern. The release number given to start decides which markers and framings
// are accepted. The counters usb_frames, usb_replies and usb_bad_frames tell an answered frame
// from a refused one.
constexpr std::uint8_t k_echo = 0x55;

// [channel 1, echo code, `size` bytes of a counting pattern]: the reply
// payload is the pattern.
Bytes echo_request(std::size_t size) {
    // echo_request(3) gives {channel, 0x55, 1, 8, 15}; longer patterns wrap modulo 256.
    Bytes payload(2 + size);
    payload[0] = k_channel_interface;
    payload[1] = k_echo;
    for (std::size_t i = 0; i < size; ++i) payload[2 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    return payload;
}

// Strips the channel and command code, leaving exactly what the echo handler returns.
Bytes pattern_of(const Bytes& request) { return Bytes(request.begin() + 2, request.end()); }

// A 1280-byte frame in 256-byte pieces gives five transfers, and the last piece is shorter when
// the size does not divide evenly; piece must be above zero or `at` never advances.
std::vector<Bytes> split(const Bytes& frame, std::size_t piece) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < frame.size(); at += piece)
        pieces.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                            frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + piece)));
    return pieces;
}

class SimulatorUsb : public ::testing::Test {
protected:
    // One programmer with the given release number, attached to one driver.
    void start(std::uint16_t firmware) {
        id_ = usb_.add(1, firmware);
        sim_.set_handler(id_, k_channel_interface, k_echo, [](ProgrammerState&, const Request& request) {
            // Here request.bytes starts at the command code, so skipping one byte returns just the
            // pattern.
            return Reply::of(Bytes(request.bytes.begin() + 1, request.bytes.end()));
        });
        host_ = std::make_unique<UsbHost>(std::vector<WDU_MATCH_TABLE>{match(0x4B58, 1)});
        // The argument is a running count of attachments: after a reset the device comes back as
        // attachment 2.
        EXPECT_TRUE(host_->wait_attached(1));
        device_ = host_->device(1);
    }

    void send(const std::vector<Bytes>& transfers) {
        for (const Bytes& transfer : transfers) ASSERT_EQ(UsbHost::write(device_, transfer), 0u);
    }

    std::optional<Bytes> reply(std::vector<DWORD> pieces) {
        // nullopt covers both a missing frame and one whose marker or length reply_payload
        // rejects.
        const auto frame = UsbHost::read_reply(device_, std::move(pieces));
        return frame ? reply_payload(*frame) : std::nullopt;
    }

    // The frame was refused: counted, and the next reply is the next good frame's.
    void expect_refused(const Bytes& frame, std::uint64_t refused_before) {
        send({frame});
        // refused_before must be the bad-frame count before this call; waiting for it to rise
        // means the bad frame was handled before the good one is written.
        EXPECT_TRUE(sim_.wait_until(id_, [&](const Counters& c) { return c.usb_bad_frames > refused_before; }, 10s));
        const Bytes good = echo_request(3);
        send({standard_frame(good)});
        // Getting the good frame's echo as the very next reply shows the bad frame got no reply.
        EXPECT_EQ(reply({256}), pattern_of(good));
    }

    testing::UsbSimulator usb_;
    Simulator& sim_ = usb_.simulator;
    int id_ = 0;
    std::unique_ptr<UsbHost> host_;
    void* device_ = nullptr;
};

TEST_F(SimulatorUsb, StandardFramesOfBothSizesInEveryWayTheHostMovesThem) {
    start(0x0100);
    struct Case {
        std::size_t pattern;           // reply payload bytes
        std::size_t write_piece;       // transfer size of the command frame
        std::vector<DWORD> read_pieces;
        std::size_t frame_size;
    };
    // The payload is the pattern plus two bytes: 252 is the most a 256-byte frame holds, and 253
    // to 1276 take 1280. The reply carries only the pattern, so 251 comes back in one 256-byte
    // read while 253 needs 256 then 1024.
    const Case cases[] = {
        {0, 256, {256}, 256},
        {250, 256, {256}, 256},                     // 252-byte payload: the largest short frame
        {251, 1280, {256}, 1280},                   // 253: the smallest long frame, a short reply
        {253, 1280, {256, 1024}, 1280},             // the smallest long reply
        {1000, 256, {256, 1024}, 1280},             // long frame in five transfers
        {1274, 1280, {256, 256, 256, 256, 256}, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pattern << " bytes in " << c.write_piece << "-byte writes");
        const Bytes request = echo_request(c.pattern);
        const Bytes frame = standard_frame(request);
        ASSERT_EQ(frame.size(), c.frame_size);
        send(split(frame, c.write_piece));
        EXPECT_EQ(reply(c.read_pieces), pattern_of(request));
    }
    const Counters counters = sim_.counters(id_);
    // Counts are per reassembled frame, not per transfer.
    EXPECT_EQ(counters.usb_frames, std::size(cases));
    EXPECT_EQ(counters.usb_replies, std::size(cases));
    EXPECT_EQ(counters.usb_bad_frames, 0u);
}

TEST_F(SimulatorUsb, BothMarkerPairsWorkInsideTheirRange) {
    // 2320 is the lowest release that accepts the alternate markers; the next test shows 2319
    // refusing them.
    start(2320);
    for (std::size_t size : {10u, 600u}) {
        const Bytes request = echo_request(size);
        for (bool alternate : {true, false}) {
            send({standard_frame(request, alternate)});
            // The 600-byte pattern needs a long frame and a long reply; 10 fits the short ones.
            EXPECT_EQ(reply(size > 250 ? std::vector<DWORD>{256, 1024} : std::vector<DWORD>{256}), pattern_of(request));
        }
    }
}

// One release number below the range, the second markers mean nothing.
TEST(SimulatorUsbMarkers, AlternateMarkersAreRefusedBelowTheirRange) {
    testing::UsbSimulator usb;
    const int id = usb.add(1, 2319);
    UsbHost host({match(0x4B58, 1)});
    ASSERT_TRUE(host.wait_attached(1));
    ASSERT_EQ(UsbHost::write(host.device(1), standard_frame(Bytes{1, 0x0B}, true)), 0u);
    EXPECT_TRUE(usb.simulator.wait_until(id, [](const Counters& c) { return c.usb_bad_frames == 1; }, 10s));
    // No execution of command 0x0B shows the frame was dropped before dispatch.
    EXPECT_EQ(usb.simulator.count_executed(id, k_channel_interface, 0x0B), 0u);
}

TEST_F(SimulatorUsb, MeridianFramesWithThePadByteWhenTheSizeIsAMultipleOf64) {
    start(2330);
    std::uint32_t sequence = 1;
    // Payloads (channel byte included) of 31, 32 and 96 bytes: transfers of 63, 65 and 129.
    for (std::size_t pattern : {29u, 30u, 94u, 3000u}) {
        SCOPED_TRACE(pattern);
        const Bytes request = echo_request(pattern);
        const Bytes frame = meridian_frame(request, sequence++);
        if (pattern == 29) {
            EXPECT_EQ(frame.size(), 63u);
        } else if (pattern == 30 || pattern == 94) {
            // The 31-byte payload gives 63, so a frame adds 32 bytes; 32 and 96 would land on 64
            // and 128, and the pad byte makes them 65 and 129.
            EXPECT_EQ(frame.size() % 64, 1u);
        }
        send({frame});
        // A single transfer of k_meridian_transfer bytes is read, even for the 3000-byte pattern.
        const auto raw = UsbHost::read_reply(device_, {usb::k_meridian_transfer});
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->at(0), 0xB1);
        EXPECT_EQ(reply_payload(*raw), pattern_of(request));
    }
    // The plain markers still work, as the host's first exchange uses them.
    const Bytes request = echo_request(5);
    send({standard_frame(request)});
    EXPECT_EQ(reply({256}), pattern_of(request));
}

TEST_F(SimulatorUsb, WrongFramesAreCountedAndNotAnswered) {
    start(2330);
    auto with = [](Bytes frame, std::size_t at, std::uint8_t value) {
        frame[at] = value;
        return frame;
    };
    const Bytes good = standard_frame(Bytes{1, 0x0B});
    // 32 payload bytes make a 65-byte padded frame; dropping the last byte leaves 64.
    Bytes unpadded = meridian_frame(Bytes(32, 1), 50);
    unpadded.pop_back();
    unpadded[19] = 64;  // transfer size 64: the pad byte is missing
    struct Case {
        const char* what;
        Bytes frame;
    };
    // Bytes 2 and 3 are the big-endian length: 253 is one past what a short frame holds, and
    // 0x04FD, that is 1277, is one past a long frame's limit; the cut frame keeps 100 of its 256
    // bytes.
    const Case cases[] = {
        {"unknown marker", with(good, 0, 0xAC)},
        {"short frame claiming 253 bytes", with(with(good, 2, 0x00), 3, 253)},
        {"long frame claiming 1277 bytes",
         with(with(standard_frame(Bytes(600, 1)), 2, 0x04), 3, 0xFD)},
        {"empty payload", with(good, 3, 0)},
        {"short frame cut short", Bytes(good.begin(), good.begin() + 100)},
        {"meridian frame without its pad byte", unpadded},
        {"meridian sequence number not above the last", meridian_frame(Bytes{1, 0x0B}, 1)},
        {"meridian length beyond the transfer", with(meridian_frame(Bytes{1, 0x0B}, 60), 15, 40)},
    };
    // Sequence number 1 and 2 taken first, so the repeat below is one.
    send({meridian_frame(echo_request(1), 1)});
    // Reading this reply stops it from being taken as the answer inside the first expect_refused.
    ASSERT_TRUE(UsbHost::read_reply(device_, {usb::k_meridian_transfer}));
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.frame, refused++);
    }
    EXPECT_EQ(sim_.counters(id_).usb_bad_frames, std::size(cases));
    // Every case but the unpadded one carries command 0x0B, and none of them was executed.
    EXPECT_EQ(sim_.count_executed(id_, k_channel_interface, 0x0B), 0u);
}

TEST_F(SimulatorUsb, ReplyFaultsBreakTheMarkerOrTheLength) {
    start(0x0100);
    const Bytes request = echo_request(4);
    struct Case {
        const char* fault;
        std::function<bool(const Bytes&)> damaged;
    };
    // The marker check only needs the first two bytes to differ from 0x99 0x66; the overrun sets
    // the length to 300 although the payload holds four bytes.
    const Case cases[] = {
        {"usb_wrong_marker", [](const Bytes& f) { return !(f[0] == 0x99 && f[1] == 0x66); }},
        {"usb_length_overrun", [](const Bytes& f) { return wire::get16(f, 2) == 300; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Faults faults;
        // A count of 1 damages only the next reply.
        apply_fault_setting(faults, c.fault, "1");
        sim_.set_faults(id_, faults);
        send({standard_frame(request)});
        const auto frame = UsbHost::read_reply(device_, {256});
        ASSERT_TRUE(frame);
        EXPECT_TRUE(c.damaged(*frame));
        EXPECT_FALSE(reply_payload(*frame));
        send({standard_frame(request)});  // the fault was for one reply only
        EXPECT_EQ(reply({256}), pattern_of(request));
    }
}

TEST_F(SimulatorUsb, ResetUnplugsTheDeviceUntilItHasRestarted) {
    start(0x0100);
    Identity identity = sim_.identity(id_);
    identity.reset_duration = 200ms;
    sim_.set_identity(id_, identity);

    // Code 0x03 on the interface-control channel restarts the programmer, which leaves the bus
    // without answering.
    send({standard_frame(Bytes{k_channel_interface_control, 0x03})});
    ASSERT_TRUE(host_->wait_detached(1));
    EXPECT_FALSE(sim_.usb_attached(id_));
    ASSERT_TRUE(host_->wait_attached(2));
    EXPECT_EQ(sim_.counters(id_).resets, 1u);
    // The reset frame is acted on but never answered.
    EXPECT_EQ(sim_.counters(id_).usb_replies, 0u);

    // The handle is fetched again because the old one belonged to the detached device.
    device_ = host_->device(1);
    const Bytes request = echo_request(2);
    send({standard_frame(request)});
    EXPECT_EQ(reply({256}), pattern_of(request));
}

TEST_F(SimulatorUsb, SpecKeysAndControlCommandsDriveTheUsbFace) {
    ProgrammerConfig config;
    // Escaped commas stay inside usb_ident's value; usb_fw is read as decimal and usb_product as
    // hex.
    parse_programmer_spec("name=Probe,usb_product=0x82,usb_fw=2330,usb_interface=2,usb_ident=K&X\\,2\\,LW7", config);
    EXPECT_TRUE(config.usb.enabled);
    EXPECT_EQ(config.usb.product, 0x82);
    EXPECT_EQ(config.usb.firmware, 2330);
    EXPECT_EQ(config.usb.interface_number, 2);
    EXPECT_EQ(config.identity.usb_identification, "K&X,2,LW7");
    EXPECT_THROW(parse_programmer_spec("usb_fw=lots", config), SimError);

    ControlSession control(sim_);
    EXPECT_EQ(control.handle("add usb=1,name=Plain").back(), "ok");
    UsbHost host({match(0x4B58, 1)});
    ASSERT_TRUE(host.wait_attached(1));
    EXPECT_EQ(control.handle("usb-detach 1").back(), "ok");
    EXPECT_TRUE(host.wait_detached(1));
    // The default release 0x0100 is listed as usb_fw=256.
    EXPECT_EQ(control.handle("list").front(),
              "programmer 1 name=Plain model=13 ip=- serial=- usb=0x4B58:0x0001 usb_fw=256 (detached)");
    EXPECT_EQ(control.handle("usb-attach 1").back(), "ok");
    EXPECT_TRUE(host.wait_attached(2));
    EXPECT_EQ(control.handle("add ip=127.0.0.2").back(), "ok");
    // A programmer added with only an address has no USB face, so usb-detach reports an error for
    // it.
    EXPECT_EQ(control.handle("usb-detach 2").back(), "error: programmer 2 has no USB face");
}

}  // namespace
}  // namespace kestrel::sim
