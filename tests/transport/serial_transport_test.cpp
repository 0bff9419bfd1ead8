// SPDX-License-Identifier: MIT
#include "transport/serial_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "support/checksums.h"
#include "transport/reply_buffer.h"
#include "transport_test_support.h"

namespace {

namespace serial = kestrel::transport::serial;
using Bytes = std::vector<std::uint8_t>;

// A short frame is a length byte equal to the payload size plus two, then the channel, the payload
// and a crc8 check byte over the channel and payload. For example, 240 bytes give a length byte of
// 242. At 241 bytes the frame switches to the long form: a zero byte, then a big-endian count
// 0x00F5 = 245 (the payload plus four), then the channel, payload and check. A payload of 8193
// bytes yields an empty frame.
TEST(SerialFrame, ShortAndLongFormsCarryLengthChannelBytesAndCheckByte) {
    const Bytes empty_frame = serial::build_frame({}, 0x01);
    EXPECT_EQ(empty_frame, (Bytes{0x02, 0x01, 0x07}));

    const Bytes command{0x0B, 0x20};
    EXPECT_EQ(serial::build_frame(command, 24),
              (Bytes{0x04, 24, 0x0B, 0x20, kestrel::support::crc8(Bytes{24, 0x0B, 0x20})}));

    const Bytes block_240(240, 0xA5);
    const Bytes short_frame = serial::build_frame(block_240, 24);
    ASSERT_EQ(short_frame.size(), 1u + 1u + 240u + 1u);
    EXPECT_EQ(short_frame[0], 242);
    EXPECT_EQ(short_frame.back(), kestrel::support::crc8(std::span(short_frame).subspan(1, 241)));

    const Bytes block_241(241, 0x5A);
    const Bytes long_frame = serial::build_frame(block_241, 24);
    ASSERT_EQ(long_frame.size(), 3u + 1u + 241u + 1u);
    EXPECT_EQ((Bytes{long_frame[0], long_frame[1], long_frame[2], long_frame[3]}), (Bytes{0x00, 0x00, 0xF5, 24}));
    EXPECT_EQ(long_frame.back(), kestrel::support::crc8(std::span(long_frame).subspan(3, 242)));

    EXPECT_TRUE(serial::build_frame(Bytes(8193, 0), 24).empty()) << "more than any programmer takes";
}

// effective_baud divides 115200 by the rounded ratio 115200/requested and never goes above 115200.
// For example, 50000 gives a ratio of 2.304, which rounds to 2, so the result is 57600. For 32914
// the ratio is just over 3.5, which rounds to 4, giving 28800. Zero and negative requests give 0.
// ticks_for turns milliseconds into 55 ms ticks: 5000 ms gives 91, and 0 still gives one tick.
TEST(SerialSettings, BaudRequestsEndAt115200OverAWholeDivisor) {
    struct Case {
        std::int64_t requested;
        std::uint32_t effective;
    };
    const Case cases[] = {{115200, 115200}, {230400, 115200}, {50000, 57600}, {57600, 57600},
                          {9600, 9600},     {38400, 38400},   {76800, 57600}, {46080, 57600},  // 1.5 and 2.5 both round to 2
                          {32914, 28800},   {0, 0},           {-9600, 0}};
    for (const auto& c : cases) EXPECT_EQ(serial::effective_baud(c.requested), c.effective) << c.requested;
    EXPECT_EQ(serial::ticks_for(5000), 91u);
    EXPECT_EQ(serial::ticks_for(0), 1u);
}

// The callback hands over one byte at a time and returns false when none comes, which is treated
// like a byte that times out. A leading zero byte means a big-endian 16-bit length follows. On a
// cut-off payload, buffer.length holds the bytes that did arrive (2 of 5). A cut-off length stores
// nothing. A declared length of 0x2001 = 8193 is reported too_long before any payload is read.
TEST(SerialReply, FramesAreReadWholeOrReportedAsBroken) {
    struct Case {
        const char* name;
        Bytes line;
        serial::ReplyRead result;
        std::uint32_t length;
    };
    Bytes long_reply{0x00, 0x01, 0x2C};
    long_reply.insert(long_reply.end(), 300, 0x33);
    const Case cases[] = {
        {"short", {0x03, 'a', 'b', 'c'}, serial::ReplyRead::complete, 3},
        {"sixteen-bit length", long_reply, serial::ReplyRead::complete, 300},
        {"empty in long form", {0x00, 0x00, 0x00}, serial::ReplyRead::complete, 0},
        {"nothing", {}, serial::ReplyRead::no_first_byte, 0},
        {"length cut", {0x00, 0x01}, serial::ReplyRead::broken_off, 0},
        {"payload cut", {0x05, 'a', 'b'}, serial::ReplyRead::broken_off, 2},
        {"longer than the buffer", {0x00, 0x20, 0x01, 1, 2, 3}, serial::ReplyRead::too_long, 0},
    };
    for (const auto& c : cases) {
        // Rebuilt for every case, so bytes a case leaves unread cannot leak into the next one.
        std::deque<std::uint8_t> line(c.line.begin(), c.line.end());
        kestrel::transport::ReplyBuffer buffer;
        const auto result = serial::read_reply_frame(
            [&](std::uint8_t& byte) {
                if (line.empty()) return false;
                byte = line.front();
                line.pop_front();
                return true;
            },
            buffer);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(buffer.length, c.length) << c.name;
    }
}

// SetUp points the registry at a private file before each test, so the COM mappings written by
// PtyPeer and map_com_port stay out of the user's own settings. TearDown closes the port even when
// an assertion ended the test early.
class SerialPort : public ::testing::Test {
protected:
    void SetUp() override { kestrel::test::use_private_registry(); }
    void TearDown() override { port_.close(); }
    serial::SerialTransport port_;
    kestrel::transport::ReplyBuffer reply_;
};

// An unmapped COM n becomes /dev/ttyS(n-1), so COM1 is /dev/ttyS0. Once COM4 is mapped in the
// registry, its pseudo-terminal path takes precedence.
TEST_F(SerialPort, ComPortNumbersMapThroughTheRegistryElseToTtyS) {
    EXPECT_EQ(serial::com_port_path(1), "/dev/ttyS0");
    EXPECT_EQ(serial::com_port_path(12), "/dev/ttyS11");
    kestrel::test::PtyPeer peer(4);
    EXPECT_EQ(serial::com_port_path(4), peer.slave_path());
}

// The 300-byte command needs the long form, so the peer waits for 3+1+300+1 = 305 bytes and
// compares them with build_frame's output. The reply 0x00 0x01 0x2C announces 0x012C = 300 bytes,
// which fill reply_. A following long-form reply with length zero sets reply_.length back to 0.
TEST_F(SerialPort, FrameGoesOutAndTheReplyComesBackIntoTheCallersBuffer) {
    kestrel::test::PtyPeer peer(3);
    port_.open_serial_port(3, 115200, 'N', false, 4096, 4096, 1, 8);
    ASSERT_EQ(port_.serial_status(), serial::k_status_ok);
    ASSERT_TRUE(port_.is_open());

    const Bytes command(300, 0x42);
    ASSERT_TRUE(port_.serial_send_frame(command, 24));
    EXPECT_EQ(peer.read_exactly(3 + 1 + 300 + 1), serial::build_frame(command, 24));

    Bytes reply{0x00, 0x01, 0x2C};
    reply.insert(reply.end(), 300, 0x77);
    peer.write(reply);
    ASSERT_EQ(port_.serial_read_reply(1000, reply_), serial::ReplyRead::complete);
    EXPECT_EQ(reply_.length, 300u);
    EXPECT_EQ(reply_.bytes[299], 0x77);

    peer.write({0x00, 0x00, 0x00});
    EXPECT_EQ(port_.serial_read_reply(1000, reply_), serial::ReplyRead::complete);
    EXPECT_EQ(reply_.length, 0u);
}

// With nothing written by the peer, each read should time out after ticks × 55 ms, with up to 50
// ms of slack. That is 55–105 ms for one tick and 220–270 ms for four. A byte that is waiting is
// returned at once with status ok.
TEST_F(SerialPort, AByteThatDoesNotComeTimesOutAfterItsTicks) {
    kestrel::test::PtyPeer peer(2);
    port_.open_serial_port(2, 115200, 'N', false, 4096, 4096, 1, 8);
    ASSERT_TRUE(port_.is_open());
    std::uint8_t byte = 0;
    for (std::uint32_t ticks : {1u, 4u}) {
        const auto started = std::chrono::steady_clock::now();
        port_.serial_read_byte(byte, ticks);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(port_.serial_status(), serial::k_status_timed_out);
        EXPECT_GE(waited.count(), 55 * ticks);
        EXPECT_LT(waited.count(), 55 * ticks + 50);
    }
    peer.write({0x5A});
    port_.serial_read_byte(byte, 1);
    EXPECT_EQ(port_.serial_status(), serial::k_status_ok);
    EXPECT_EQ(byte, 0x5A);
}

// The length byte 0x10 promises 16 bytes, but only 3 follow. The read must report broken_off with
// a timed-out status well within 400 ms, and byte_available must be false afterwards, so none of
// the broken frame is left for the next reply.
TEST_F(SerialPort, ReplyThatStopsPartWayFailsAndLeavesNothingForTheNextOne) {
    kestrel::test::PtyPeer peer(5);
    port_.open_serial_port(5, 115200, 'N', false, 4096, 4096, 1, 8);
    ASSERT_TRUE(port_.is_open());
    peer.write({0x10, 1, 2, 3});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(port_.serial_read_reply(100, reply_), serial::ReplyRead::broken_off);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(port_.serial_status(), serial::k_status_timed_out);
    EXPECT_FALSE(port_.byte_available());
}

// The mapped path does not exist, so the open is tried twice. The test expects at least 2 × 20 +
// 100 = 140 ms to pass before it reports k_status_not_opened and leaves the port closed.
TEST_F(SerialPort, MissingPortIsTriedTwiceAndReportsStatus100) {
    kestrel::test::map_com_port(7, "/nonexistent/kestrel-tty");
    const auto started = std::chrono::steady_clock::now();
    port_.open_serial_port(7, 115200, 'N', false, 4096, 4096, 1, 8);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(port_.serial_status(), serial::k_status_not_opened);
    EXPECT_FALSE(port_.is_open());
    EXPECT_GE(waited, std::chrono::milliseconds(2 * 20 + 100));
}

// The first open asks for a rate the pseudo-terminal cannot take, so the port ends up closed with
// k_status_not_opened. 50000 becomes 57600 through effective_baud, and on the same object that
// open succeeds.
TEST_F(SerialPort, BaudThePortCannotTakeClosesIt) {
    kestrel::test::PtyPeer peer(6);
    port_.open_serial_port(6, 23040, 'N', false, 4096, 4096, 1, 8);  // 115200 / 5: no standard rate
    EXPECT_FALSE(port_.is_open());
    EXPECT_EQ(port_.serial_status(), serial::k_status_not_opened);
    port_.open_serial_port(6, 50000, 'N', false, 4096, 4096, 1, 8);
    EXPECT_TRUE(port_.is_open());
}

}  // namespace
