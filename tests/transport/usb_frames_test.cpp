// SPDX-License-Identifier: MIT
// The bytes of USB frames: markers and sizes by payload and firmware, the
// meridian header and its pad byte, and the replies a host must refuse.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "transport/usb_frames.h"

namespace {

using namespace kestrel::transport::usb;
using Bytes = std::vector<std::uint8_t>;

// Neighbouring bytes differ (1, 4, 7, ... wrapping past 255), so a payload copied to the wrong
// offset shows up in the comparisons.
Bytes payload_of(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return bytes;
}

TEST(UsbFrames, StandardFrameMarkerAndSizeFollowThePayloadAndFirmware) {
    // A 256-byte frame holds 252 payload bytes after its 4-byte head and a 1280-byte frame holds
    // 1276, so a 1300-byte payload is cut to 1276. Firmware 2320 to 2361 switches to the alternate
    // markers 0xAB 0x56 and 0xBC 0x67, while 2319 and 2362 keep 0xAA 0x55.
    const struct {
        std::size_t payload;
        std::uint16_t firmware;
        std::uint8_t marker0, marker1;
        std::size_t frame, carried;
    } cases[] = {
        {2, 0x0200, 0xAA, 0x55, 256, 2},      {252, 0x0200, 0xAA, 0x55, 256, 252},
        {253, 0x0200, 0xBB, 0x66, 1280, 253}, {1276, 0x0200, 0xBB, 0x66, 1280, 1276},
        {1300, 0x0200, 0xBB, 0x66, 1280, 1276}, {10, 2320, 0xAB, 0x56, 256, 10},
        {300, 2361, 0xBC, 0x67, 1280, 300},   {10, 2362, 0xAA, 0x55, 256, 10},
        {10, 2319, 0xAA, 0x55, 256, 10},
    };
    for (const auto& c : cases) {
        const Bytes payload = payload_of(c.payload);
        const Bytes frame = standard_frame(payload, c.firmware);
        ASSERT_EQ(frame.size(), c.frame) << c.payload << " bytes, firmware " << c.firmware;
        EXPECT_EQ(frame[0], c.marker0) << c.payload << " bytes, firmware " << c.firmware;
        EXPECT_EQ(frame[1], c.marker1);
        // The carried length is big-endian in bytes 2-3.
        EXPECT_EQ(frame[2] << 8 | frame[3], static_cast<int>(c.carried));
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.carried), frame.begin() + 4));
        // Everything past the carried payload must be zero.
        EXPECT_TRUE(std::all_of(frame.begin() + 4 + static_cast<std::ptrdiff_t>(c.carried), frame.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(UsbFrames, MeridianFrameCarriesSequenceLengthAndSizeWithAPadByteOn64) {
    const struct {
        std::size_t payload;
        std::size_t size;
    } cases[] = {{31, 63}, {32, 65}, {0, 32}, {96, 129}, {100, 132}};
    for (const auto& c : cases) {
        const Bytes frame = meridian_frame(payload_of(c.payload), 0x01020304);
        ASSERT_EQ(frame.size(), c.size) << c.payload;
        EXPECT_EQ(frame[0], 0xA1);
        // The sequence passed in is written big-endian at bytes 8-11.
        EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), (Bytes{1, 2, 3, 4}));
        // The payload length's low byte sits at 15, and the whole frame size, pad byte included,
        // is big-endian at 18-19.
        EXPECT_EQ(frame[15], c.payload);
        EXPECT_EQ(frame[19], c.size & 0xFF);
        EXPECT_EQ(frame[18], c.size >> 8);
        EXPECT_EQ(Bytes(frame.begin() + 32, frame.begin() + 32 + static_cast<std::ptrdiff_t>(c.payload)), payload_of(c.payload));
    }
}

TEST(UsbFrames, FirmwarePredicatesHaveTheirEdges) {
    // meridian_framework_capable covers 2320 through 2361 and uses_meridian_frames 2323 through
    // 2361; each is checked just inside and just outside its ends.
    EXPECT_FALSE(meridian_framework_capable(2319));
    EXPECT_TRUE(meridian_framework_capable(2320));
    EXPECT_TRUE(meridian_framework_capable(2361));
    EXPECT_FALSE(meridian_framework_capable(2362));
    EXPECT_FALSE(uses_meridian_frames(2322));
    EXPECT_TRUE(uses_meridian_frames(2323));
    EXPECT_FALSE(uses_meridian_frames(2362));
}

TEST(UsbFrames, StandardRepliesAreRecognisedByMarkerAndRefusedWhenTheirLengthOverreaches) {
    // Marker 0x99 0x66 with length 252 exactly fills the space after the 4-byte head of a 256-byte
    // read.
    Bytes reply(256, 0);
    reply[0] = 0x99;
    reply[1] = 0x66;
    reply[3] = 252;
    EXPECT_EQ(standard_reply_start(reply), ReplyStart::complete);
    ASSERT_TRUE(standard_reply_payload(reply));
    EXPECT_EQ(standard_reply_payload(reply)->size(), 252u);
    reply[2] = 0x01;  // 300 + ... : more than the 256-byte read holds
    reply[3] = 0x2C;
    EXPECT_FALSE(standard_reply_payload(reply)) << "a length of 300 on a 256-byte reply";
    reply[0] = 0x88;
    reply[1] = 0xA5;
    // 0x88 0xA5 means more of the reply follows; once the buffer holds 1280 bytes, the same length
    // of 300 fits.
    EXPECT_EQ(standard_reply_start(reply), ReplyStart::more_follows);
    reply.resize(1280);
    EXPECT_EQ(standard_reply_payload(reply)->size(), 300u);
    reply[0] = 0x99;
    reply[1] = 0x55;
    // A wrong second byte is not a reply, and neither is a read shorter than 256 bytes, even when
    // its marker is right.
    EXPECT_EQ(standard_reply_start(reply), ReplyStart::not_a_reply);
    EXPECT_EQ(standard_reply_start(Bytes(255, 0x99)), ReplyStart::not_a_reply) << "a short read";
}

TEST(UsbFrames, MeridianRepliesAreRefusedWhenShortMismarkedOrOverlong) {
    // A meridian reply needs 0xB1 first and a full 32-byte header; 40 bytes leave room for 8 after
    // it, so a length of 9 is refused, as are a frame starting 0xA1 and any read under 32 bytes.
    Bytes reply(40, 0);
    reply[0] = 0xB1;
    reply[15] = 8;
    ASSERT_TRUE(meridian_reply_payload(reply));
    EXPECT_EQ(meridian_reply_payload(reply)->size(), 8u);
    reply[15] = 9;
    EXPECT_FALSE(meridian_reply_payload(reply));
    reply[15] = 8;
    reply[0] = 0xA1;
    EXPECT_FALSE(meridian_reply_payload(reply));
    EXPECT_FALSE(meridian_reply_payload(Bytes(31, 0xB1)));
}

}  // namespace
