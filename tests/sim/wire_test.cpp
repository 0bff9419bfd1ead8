// SPDX-License-Identifier: MIT
// Byte layouts, the device information line, spec parsing and handler
// lookup: everything of the simulator that needs no socket.

#include <gtest/gtest.h>

#include "control.h"
#include "simulator.h"
#include "wire.h"

namespace kestrel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the simulator's socket-free pieces directly: serial command and reply framing and the
// stream parser, datagram headers, the device information line, address filtering, the text
// parsers for programmer specs and fault settings, and command dispatch. filled supplies a
// repeatable byte pattern, i*7+1 modulo 256, for payloads of any length. words_of splits
// comma-separated output so the line tests can compare words by position. Each test builds its
// input, runs one wire or simulator function, and compares the exact bytes or fields it returns.
Bytes filled(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(SerialCommandFrame, ShortAndLongFormMeetAt240CommandBytes) {
    const Bytes short_frame = wire::serial_command_frame(24, filled(240));
    // In the short form one length byte counts the channel, the command and the check byte, so 240
    // command bytes give 242.
    ASSERT_EQ(short_frame.size(), 1u + 1 + 240 + 1);
    EXPECT_EQ(short_frame[0], 242);
    EXPECT_EQ(short_frame[1], 24);

    const Bytes long_frame = wire::serial_command_frame(24, filled(241));
    ASSERT_EQ(long_frame.size(), 3u + 1 + 241 + 1);
    // One more command byte switches to the long form, which starts with a zero byte followed by a
    // two-byte length.
    EXPECT_EQ(long_frame[0], 0x00);
    EXPECT_EQ(long_frame[1], 0x00);
    EXPECT_EQ(long_frame[2], 0xF5);
}

TEST(SerialCommandFrame, CheckByteCoversChannelAndCommandOnly) {
    // CRC-8 of the single channel byte 0x01 is 0x07.
    EXPECT_EQ(wire::serial_command_frame(1, {}), (Bytes{0x02, 0x01, 0x07}));
}

TEST(SerialReplyFrame, LengthFormsByPayloadSize) {
    struct Case {
        std::size_t payload;
        Bytes header;
    };
    // A nonzero first byte is the length itself, up to 255; from 256 on, for example 300 = 0x012C,
    // a zero byte comes first and then the big-endian length.
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00}},  // empty needs the long form: a lone 0 announces two more bytes
        {1, {0x01}},
        {255, {0xFF}},
        {256, {0x00, 0x01, 0x00}},
        {300, {0x00, 0x01, 0x2C}},
    };
    for (const Case& c : cases) {
        const Bytes payload = filled(c.payload);
        const Bytes frame = wire::serial_reply_frame(payload);
        ASSERT_EQ(frame.size(), c.header.size() + c.payload) << c.payload;
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header)
            << c.payload;
        std::size_t consumed = 0;
        const auto parsed = wire::parse_serial_reply(frame, &consumed);
        ASSERT_TRUE(parsed) << c.payload;
        EXPECT_EQ(*parsed, payload);
        // consumed equal to the frame size shows the parser reads no byte beyond its own frame.
        EXPECT_EQ(consumed, frame.size());
    }
}

TEST(SerialFrameParser, ReassemblesFramesSplitAnywhere) {
    Bytes stream = wire::serial_command_frame(1, Bytes{0x0B});
    const Bytes second = wire::serial_command_frame(24, filled(300));
    stream.insert(stream.end(), second.begin(), second.end());

    // Feeds the two frames in pieces of 1, 2 and 7 bytes and then whole, so cuts fall inside
    // headers, inside payloads and between frames.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
        wire::SerialFrameParser parser;
        std::vector<wire::SerialFrame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            for (auto& f : parser.feed(std::span(stream).subspan(at, n))) frames.push_back(std::move(f));
        }
        ASSERT_EQ(frames.size(), 2u) << piece;
        EXPECT_TRUE(frames[0].valid);
        EXPECT_EQ(frames[0].channel, 1);
        EXPECT_EQ(frames[0].command, Bytes{0x0B});
        EXPECT_TRUE(frames[1].valid);
        EXPECT_EQ(frames[1].channel, 24);
        EXPECT_EQ(frames[1].command, filled(300));
        // idle afterwards shows no partial frame is left in the buffer.
        EXPECT_TRUE(parser.idle());
    }
}

TEST(SerialFrameParser, BadCheckByteDropsOnlyThatFrame) {
    Bytes stream = wire::serial_command_frame(1, Bytes{0x16});
    // Flipping bits of the first frame's check byte makes that frame invalid, while its length
    // still lets the parser find the second frame.
    stream.back() ^= 0x5A;
    const Bytes good = wire::serial_command_frame(1, Bytes{0x1D});
    stream.insert(stream.end(), good.begin(), good.end());

    wire::SerialFrameParser parser;
    const auto frames = parser.feed(stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].valid);
    EXPECT_TRUE(frames[1].valid);
    EXPECT_EQ(frames[1].command, Bytes{0x1D});
}

TEST(SerialFrameParser, PauseInsideAFrameDiscardsThePartialFrame) {
    using namespace std::chrono;
    const Bytes frame = wire::serial_command_frame(1, Bytes{0x0B});
    // The parser drops its buffered bytes after a gap longer than 100 ms.
    wire::SerialFrameParser parser(milliseconds(100));
    const auto start = steady_clock::now();
    EXPECT_TRUE(parser.feed(std::span(frame).first(2), start).empty());
    // The whole frame is fed again 500 ms after its first two bytes, so the stale partial is
    // dropped and the frame parses from its own start instead of extending the old bytes.
    const auto frames = parser.feed(frame, start + milliseconds(500));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].valid);
    EXPECT_EQ(frames[0].command, Bytes{0x0B});
}

TEST(Datagrams, HeaderFieldsAreBigEndian) {
    // A command datagram is type, block, channel and command; a reply puts two zero bytes after
    // the block and then the payload.
    EXPECT_EQ(wire::command_datagram(7, 0x1234, 24, Bytes{0xAA}), (Bytes{0x00, 0x07, 0x12, 0x34, 24, 0xAA}));
    EXPECT_EQ(wire::reply_datagram(0xFFFE, Bytes{0x41}), (Bytes{0x00, 0x03, 0xFF, 0xFE, 0x00, 0x00, 0x41}));
    const auto header = wire::parse_header(wire::ack_datagram(wire::k_type_nak, 513));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, wire::k_type_nak);
    EXPECT_EQ(header->block, 513);
    // Three bytes are too short for the header's type and block fields.
    EXPECT_FALSE(wire::parse_header(Bytes{0, 3, 0}));
}

// Splits on every comma and keeps empty words, so "a,,b" gives a, an empty word and b, and a
// trailing comma gives an empty last word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        words.push_back(line.substr(start, comma - start));
    words.push_back(line.substr(start));
    return words;
}

TEST(DeviceInformationLine, CarriesEveryWordInOrderWithACommaAfterWord14) {
    Identity identity;
    identity.model_code = 14;
    identity.name = "Line1";
    identity.text4 = "T4";
    identity.byte5 = 5;
    identity.byte6 = 6;
    identity.text7 = "T7";
    identity.text8 = "T8";
    identity.revision = "R9";
    identity.mac = {0x02, 0x4B, 0x58, 0xAB, 0xCD, 0xEF};
    identity.first_duration_s = 691200;
    identity.second_duration_s = 0;
    identity.text13 = "T13";
    identity.text14 = "HCS08";
    identity.tail = "x,y";
    // The tail "x,y" is copied as it stands, so its comma yields two final words.
    EXPECT_EQ(words_of(device_information_line(identity)),
              (std::vector<std::string>{"K&X", "14", "Line1", "T4", "5", "6", "T7", "T8", "R9",
                                        "02:4B:58:AB:CD:EF", "691200", "0", "T13", "HCS08", "x", "y"}));
}

TEST(DeviceInformationLine, ModelZeroEndsAfterTheRevision) {
    Identity identity;
    identity.model_code = 0;
    identity.revision = "Rev. B";
    const auto words = words_of(device_information_line(identity));
    // Model 0 stops after the revision: nine words, with the revision last.
    ASSERT_EQ(words.size(), 9u);
    EXPECT_EQ(words[1], "0");
    EXPECT_EQ(words[8], "Rev. B");
}

TEST(AllowedAddresses, OnlyLoopbackAndTheTestNetwork) {
    struct Case {
        const char* ip;
        bool allowed;
    };
    // Loopback addresses pass; in 10.77.0.x the .0 and .255 addresses are refused, as are other
    // networks, host names and the empty string.
    const Case cases[] = {
        {"127.0.0.1", true},    {"127.0.0.2", true},     {"127.255.0.9", true}, {"10.77.0.2", true},
        {"10.77.0.20", true},   {"10.77.0.255", false},  {"10.77.0.0", false},  {"10.77.1.2", false},
        {"10.0.0.1", false},    {"192.168.1.10", false}, {"8.8.8.8", false},    {"0.0.0.0", false},
        {"255.255.255.255", false}, {"localhost", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_allowed_address(c.ip), c.allowed) << c.ip;
}

TEST(ProgrammerSpec, SetsFaceAndIdentityAndRejectsUnknownKeys) {
    ProgrammerConfig config;
    parse_programmer_spec("ip=127.0.0.2,name=Line\\,1,model=0,fw=4.10,mac=02:00:00:00:00:2A,d1=60,link=/tmp/x",
                          config);
    EXPECT_EQ(config.ip, "127.0.0.2");
    // Giving link= turns on the serial face and sets its link path.
    EXPECT_TRUE(config.serial);
    EXPECT_EQ(config.serial_link, "/tmp/x");
    // The escaped comma stays in the name instead of ending the key.
    EXPECT_EQ(config.identity.name, "Line,1");
    EXPECT_EQ(config.identity.model_code, 0);
    EXPECT_EQ(config.identity.firmware_version, "4.10");
    EXPECT_EQ(config.identity.mac[5], 0x2A);
    EXPECT_TRUE(config.identity.mac_set);
    EXPECT_EQ(config.identity.first_duration_s, 60u);

    ProgrammerConfig other;
    EXPECT_THROW(parse_programmer_spec("colour=red", other), SimError);
    EXPECT_THROW(parse_programmer_spec("model=thirteen", other), SimError);
    // An unknown key, a non-numeric model and a MAC of only two bytes each throw.
    EXPECT_THROW(parse_programmer_spec("mac=02:00", other), SimError);
}

TEST(FaultSettings, ParseEveryKey) {
    Faults faults;
    for (auto [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"silent", "1"}, {"ignore_discovery", "yes"}, {"nak", "2"}, {"drop_acks", "3"},
             {"drop_replies", "4"}, {"truncate", "5"}, {"truncate_to", "9"}, {"stray", "6"},
             {"stray_from", "127.0.0.9"}, {"ack_delay_ms", "10"}, {"reply_delay_ms", "20"}}) {
        apply_fault_setting(faults, key, value);
    }
    EXPECT_TRUE(faults.silent);
    // ignore_discovery takes "yes" as true.
    EXPECT_TRUE(faults.ignore_discovery);
    EXPECT_EQ(faults.nak_blocks, 2);
    EXPECT_EQ(faults.drop_acks, 3);
    EXPECT_EQ(faults.drop_replies, 4);
    EXPECT_EQ(faults.truncate_replies, 5);
    EXPECT_EQ(faults.truncate_to, 9u);
    EXPECT_EQ(faults.stray_replies, 6);
    EXPECT_EQ(faults.stray_from, "127.0.0.9");
    // The _ms settings become durations counted in milliseconds.
    EXPECT_EQ(faults.ack_delay.count(), 10);
    EXPECT_EQ(faults.reply_delay.count(), 20);
    EXPECT_THROW(apply_fault_setting(faults, "lose_everything", "1"), SimError);
}

TEST(CommandTable, ExactCodeBeatsChannelHandlerBeatsUnknown) {
    CommandTable table;
    table.set(24, 0x10, [](ProgrammerState&, const Request&) { return Reply::text("exact"); });
    table.set_channel(24, [](ProgrammerState&, const Request&) { return Reply::text("channel"); });
    ProgrammerState state;
    const Bytes exact{0x10}, other{0x11};

    bool known = false;
    EXPECT_EQ(table.dispatch(state, Request{Face::udp, 24, exact}, &known).payload, Bytes({'e', 'x', 'a', 'c', 't'}));
    EXPECT_TRUE(known);
    // The channel handler answers the other code with "channel", which is seven bytes.
    EXPECT_EQ(table.dispatch(state, Request{Face::udp, 24, other}, &known).payload.size(), 7u);
    EXPECT_TRUE(known);
    const Reply unknown = table.dispatch(state, Request{Face::udp, 1, exact}, &known);
    EXPECT_FALSE(known);
    EXPECT_TRUE(unknown.send);
    // An unknown command is still answered, with the single byte 0x00, and known is set to false.
    EXPECT_EQ(unknown.payload, Bytes{0x00});
}

TEST(DefaultCommandTable, FrameworkVersionComesFromTheFirmwareText) {
    const CommandTable table = default_command_table();
    ProgrammerState state;
    state.identity.firmware_version = "8.99.3";
    const Bytes query{7, 162, 4};
    const Reply reply = table.dispatch(state, Request{Face::udp, k_channel_framework, query});
    ASSERT_GE(reply.payload.size(), 5u);
    // 899 is 0x0383, so "8.99.3" comes back as 8 and 99 joined into 899 in four big-endian bytes,
    // and the reply ends with 0xEE.
    EXPECT_EQ(Bytes(reply.payload.begin(), reply.payload.begin() + 4), (Bytes{0x00, 0x00, 0x03, 0x83}));
    EXPECT_EQ(reply.payload.back(), 0xEE);
}

TEST(ControlSession, EveryCommandEndsWithOkOrError) {
    Simulator simulator;
    ControlSession session(simulator);
    // rfind at position 0 tests whether the last line starts with "error: ".
    EXPECT_EQ(session.handle("fault 1 nak=1").back().rfind("error: ", 0), 0u);  // no programmer yet
    EXPECT_EQ(session.handle("frobnicate").back().rfind("error: ", 0), 0u);
    // A blank line produces no output at all, not even ok.
    EXPECT_TRUE(session.handle("").empty());
    EXPECT_EQ(session.handle("help").back(), "ok");
    EXPECT_FALSE(session.quit_requested());
    EXPECT_EQ(session.handle("quit").back(), "ok");
    EXPECT_TRUE(session.quit_requested());
}

}  // namespace
}  // namespace kestrel::sim
