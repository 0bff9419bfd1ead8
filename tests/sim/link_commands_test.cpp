// SPDX-License-Identifier: MIT
// The simulated programmer's side of the device command set, straight
// through its command table (no sockets): what each command answers and
// how the programmer's state moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simulator.h>
#include <control.h>

#include <string>
#include <vector>

namespace {

using namespace kestrel::sim;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// A successful link reply ends with this byte, while a refused or malformed command gets the
// single byte 0x00 instead.
constexpr std::uint8_t k_ack = 0xEE;

class LinkCommands : public ::testing::Test {
protected:
    // Dispatches straight through the command table against state_, with no socket, as a UDP
    // request on the link channel unless another channel is given; every command tested here must
    // produce a reply to send.
    Bytes send(Bytes request, std::uint8_t channel = k_channel_link) {
        const Request r{Face::udp, channel, request};
        Reply reply = table_.dispatch(state_, r);
        EXPECT_TRUE(reply.send);
        return reply.payload;
    }
    // The reply of a link command without its acknowledgement byte, which must be there.
    Bytes payload(Bytes request) {
        Bytes reply = send(std::move(request));
        EXPECT_FALSE(reply.empty());
        if (reply.empty() || reply.back() != k_ack) {
            ADD_FAILURE() << "reply without the acknowledgement byte";
            return {};
        }
        reply.pop_back();
        return reply;
    }
    // Reads a two-byte big-endian answer, so {0x00, 0xFF} gives 0x00FF; any other length records a
    // failure and gives 0.
    std::uint16_t word(Bytes request) {
        const Bytes reply = payload(std::move(request));
        EXPECT_EQ(reply.size(), 2u);
        return reply.size() == 2 ? static_cast<std::uint16_t>(reply[0] << 8 | reply[1]) : 0;
    }

    // gtest builds a new fixture for each test, so every test starts from the default table and an
    // empty programmer state.
    CommandTable table_ = default_command_table();
    ProgrammerState state_;
};

// Internal images are numbered 1 to 3 and external ones go on as 4 and 5; command 27 counts the
// internal images, 102 the external ones, and 50 n reads the description of image n. Number 6 has
// no image and reads as empty, and command 28 selects image 5.
TEST_F(LinkCommands, ImagesAreNumberedInternalFirst) {
    state_.device.internal_images = {{"Boot", 1024}, {"App", 2048}, {"Cal", 512}};
    state_.device.external_images = {{"Field A", 4096}, {"Field B", 4096}};
    EXPECT_EQ(word({27}), 3);
    EXPECT_EQ(word({102}), 2);
    EXPECT_EQ(payload({50, 2}), Bytes({'A', 'p', 'p'}));
    EXPECT_EQ(payload({50, 5}), Bytes({'F', 'i', 'e', 'l', 'd', ' ', 'B'}));
    EXPECT_TRUE(payload({50, 6}).empty());
    EXPECT_TRUE(payload({28, 5}).empty());
    EXPECT_EQ(state_.device.selected_image, 5);
}

// With busy_polls=2 the first two status polls (95) answer 0x00FF and the third answers 0; while
// the run is busy the error command 51 gives 0, and afterwards 56 gives the error address as four
// big-endian bytes.
TEST_F(LinkCommands, ARunIsBusyForItsPollsThenReportsItsError) {
    state_.device.internal_images = {{"Boot", 1024}};
    state_.device.plan.busy_polls = 2;
    state_.device.plan.error_code = 0x0123;
    state_.device.plan.error_address = 0x08001234;
    payload({28, 1});
    EXPECT_TRUE(payload({65}).empty());
    EXPECT_EQ(word({95}), 0x00FF);
    EXPECT_EQ(word({95}), 0x00FF);
    EXPECT_EQ(word({51}), 0);  // nothing to report while it runs
    EXPECT_EQ(word({95}), 0x0000);
    EXPECT_EQ(word({51}), 0x0123);
    EXPECT_THAT(payload({56}), ElementsAreArray({0x08, 0x00, 0x12, 0x34}));
    EXPECT_EQ(state_.counters.executions_started, 1u);
    EXPECT_EQ(state_.counters.status_polls, 3u);
}

// With no busy polls and an hour of busy_time, each poll shows the busy_code 1; dropping busy_time
// to zero ends the run at the next poll.
TEST_F(LinkCommands, ARunCanLastATimeAndShowBusyAsOne) {
    state_.device.internal_images = {{"Boot", 1024}};
    state_.device.plan.busy_polls = 0;
    state_.device.plan.busy_code = 1;
    state_.device.plan.busy_time = std::chrono::hours(1);
    payload({28, 1});
    payload({65});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word({95}), 0x0001);
    state_.device.plan.busy_time = std::chrono::milliseconds(0);
    EXPECT_EQ(word({95}), 0x0000);
}

// Selecting image 7 is accepted even though only one image exists; the failure comes at the start
// (65), which answers with a bare 0x00 and leaves missing_image_error to be read through 51.
TEST_F(LinkCommands, StartingAnImageThatIsNotThereFailsTheLink) {
    state_.device.internal_images = {{"Boot", 1024}};
    state_.device.missing_image_error = 0x0042;
    payload({28, 7});
    EXPECT_EQ(send({65}), Bytes{0x00});
    EXPECT_FALSE(state_.device.running);
    EXPECT_EQ(word({51}), 0x0042);
    EXPECT_EQ(state_.counters.executions_started, 0u);
}

// Command 93 takes a four-byte big-endian address, here 0x1000, and then the data; command 46
// takes an address and a count.
TEST_F(LinkCommands, DynamicDataIsStoredAndReadBackPacked) {
    EXPECT_TRUE(payload({93, 0x00, 0x00, 0x10, 0x00, 1, 2, 3, 4, 5}).empty());
    // Count 5 in one byte: three words, the last byte in the high half, then status 0.
    EXPECT_THAT(payload({46, 0x00, 0x00, 0x10, 0x00, 5}), ElementsAreArray({1, 2, 3, 4, 5, 0, 0, 0}));
    // Count 300 in two bytes; unwritten bytes read as erased.
    const Bytes reply = payload({46, 0x00, 0x00, 0x10, 0x02, 0x01, 0x2C});
    // From 0x1002, byte 0 is the stored 3 and byte 3 is 0x1005, which lies past the five written
    // bytes and so reads 0xFF. The count 0x012C is 300, plus the two status bytes, for 302.
    ASSERT_EQ(reply.size(), 302u);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(reply[3], 0xFF);
    EXPECT_EQ(reply[300], 0);
    EXPECT_EQ(reply[301], 0);
}

// A one-byte read at address 0 returns the erased byte 0xFF and a padding 0x00 before the
// big-endian status; only 0x7007 and 0x0105 among these cases add the four address bytes.
TEST_F(LinkCommands, DynamicStatusCarriesAnAddressByTheSameRulesAsTheHost) {
    const std::vector<std::pair<std::uint16_t, bool>> cases = {
        {0x7005, false}, {0x7007, true}, {0x0105, true}, {0x0102, false}, {0x0000, false},
    };
    state_.device.dynamic_error_address = 0x20000010;
    for (const auto& [status, address] : cases) {
        SCOPED_TRACE(status);
        state_.device.dynamic_status = status;
        Bytes expected = {0xFF, 0x00, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
        if (address) expected.insert(expected.end(), {0x20, 0x00, 0x00, 0x10});
        EXPECT_EQ(payload({46, 0, 0, 0, 0, 1}), expected);
    }
}

// The refusal answers 0x00 and leaves nothing written to target memory.
TEST_F(LinkCommands, RefusedDynamicProgramLeavesTargetUntouched) {
    state_.device.refuse_dynamic_program = true;
    EXPECT_EQ(send({93, 0, 0, 0, 0, 9}), Bytes{0x00});
    EXPECT_TRUE(state_.device.target_memory.empty());
}

// Command 7 with subcode 148 carries a 1000-byte block and a trailing 0.
TEST_F(LinkCommands, LinkTestEchoesTheBlockXorAA) {
    // Run 1, block 1 as the host builds it: byte j is (i + r + j) & 0xFF.
    Bytes request = {7, 148};
    for (int j = 1; j <= 1000; ++j) request.push_back(static_cast<std::uint8_t>((1 + 1 + j) & 0xFF));
    request.push_back(0);
    const Bytes reply = payload(request);
    ASSERT_EQ(reply.size(), 1002u);  // leading byte, 1000 bytes, trailing byte
    for (int j = 1; j <= 1000; ++j) {
        ASSERT_EQ(reply[static_cast<std::size_t>(j)], static_cast<std::uint8_t>(((1 + 1 + j) & 0xFF) ^ 0xAA)) << j;
    }
    // The first block byte is (1 + 1 + 1) & 0xFF = 0x03, and 0x03 ^ 0xAA = 0xA9.
    EXPECT_EQ(reply[1], 0xA9);
    EXPECT_EQ(state_.counters.link_tests, 1u);
}

// Command 11 reads the memory variant, 20 turns on target power, 21 takes an eight-byte security
// code, and 152 sets two features from big-endian words, 0x1234 and 0x5678.
TEST_F(LinkCommands, SwitchesAndMemoryVariant) {
    state_.device.memory_variant = 0;
    EXPECT_EQ(word({11}), 0);
    payload({20});
    EXPECT_TRUE(state_.device.target_power);
    payload({21, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_THAT(state_.device.security_code, ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8}));
    payload({152, 0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(state_.device.feature_a, 0x1234);
    EXPECT_EQ(state_.device.feature_b, 0x5678);
    EXPECT_EQ(word({153}), 1);
}

// Each request answers 0x00; code 200 has no handler, so only the six wrong-length requests are
// counted in unknown_requests.
TEST_F(LinkCommands, UnknownOrMisshapenCommandsGetNoAcknowledgement) {
    for (const Bytes& request : {Bytes{200}, Bytes{27, 1}, Bytes{28}, Bytes{21, 1, 2}, Bytes{46, 0, 0},
                                 Bytes{7, 0}, Bytes{93, 0, 0, 0, 0}}) {
        EXPECT_EQ(send(request), Bytes{0x00});
    }
    // The six misshapen ones; a code without any handler is counted where requests arrive.
    EXPECT_EQ(state_.counters.unknown_requests, 6u);
}

// Card requests go on the interface channel. In the 264-byte card reply, byte 0 is the present
// flag and the label follows, ending in 0; bytes 256 to 263 carry the size 0x01000000 big-endian
// and then card_further.
TEST_F(LinkCommands, CardAndMemoryRequests) {
    state_.device.card_label = "FIELD";
    state_.device.card_size_bytes = 0x01000000;
    state_.device.card_further = 9;
    state_.device.internal_images = {{"A", 3000}, {"B", 2000}};
    state_.device.external_images = {{"C", 2048}};
    const Bytes card = send({0x2B}, k_channel_interface);
    ASSERT_EQ(card.size(), 264u);
    EXPECT_EQ(card[0], 1);
    EXPECT_EQ(std::string(card.begin() + 1, card.begin() + 6), "FIELD");
    EXPECT_EQ(card[6], 0);
    EXPECT_THAT(Bytes(card.begin() + 256, card.end()), ElementsAreArray({0x01, 0, 0, 0, 0, 0, 0, 9}));
    // The internal images add up to 3000 + 2000 = 5000 = 0x1388 bytes, and the last byte in use on
    // the card is 2048 − 1 = 0x7FF.
    EXPECT_EQ(send({0x2C}, k_channel_interface), Bytes({0, 0, 0x13, 0x88}));
    EXPECT_EQ(send({0x2D}, k_channel_interface), Bytes({0, 0, 0x07, 0xFF}));  // last byte in use

    // Request 0x2A empties the card images and answers 1; with no card it answers 0, and the card
    // reply's present flag becomes 0.
    EXPECT_EQ(send({0x2A}, k_channel_interface), Bytes{1});
    EXPECT_TRUE(state_.device.external_images.empty());
    state_.device.card_present = false;
    EXPECT_EQ(send({0x2A}, k_channel_interface), Bytes{0});
    EXPECT_EQ(send({0x2B}, k_channel_interface)[0], 0);
}

TEST_F(LinkCommands, ResetForgetsTheRunButKeepsTheImages) {
    state_.device.internal_images = {{"Boot", 1024}};
    payload({28, 1});
    payload({65});
    const Bytes reset_request = {0x03};
    // A reset is sent on the interface control channel and gets no reply; it ends the run and
    // clears the selection but keeps the images, and it sets offline_until to a time still ahead.
    const Request reset{Face::udp, k_channel_interface_control, reset_request};
    EXPECT_FALSE(table_.dispatch(state_, reset).send);
    EXPECT_EQ(state_.counters.resets, 1u);
    EXPECT_FALSE(state_.device.running);
    EXPECT_EQ(state_.device.selected_image, 0);
    EXPECT_EQ(word({27}), 1);
    EXPECT_GT(state_.offline_until, std::chrono::steady_clock::now());
}

// Images are separated by ';', and ':' gives a size, as App:8192 does; numbers may be hex. A value
// that is not a number or a key that is not known throws SimError.
TEST(DeviceSpec, CommandLineKeysSetTheDeviceModel) {
    ProgrammerConfig config;
    parse_programmer_spec("ip=127.0.0.2,model=1,images=Boot;App:8192,card_images=Field,card=0,mem_variant=0,"
                          "busy_polls=4,error_code=0x1A,error_addr=0x0800FF00,dyn_status=0x7007",
                          config);
    const DeviceModel& device = config.device;
    EXPECT_EQ(config.identity.model_code, 1);
    ASSERT_EQ(device.internal_images.size(), 2u);
    EXPECT_EQ(device.internal_images[1].description, "App");
    EXPECT_EQ(device.internal_images[1].size_bytes, 8192u);
    ASSERT_EQ(device.external_images.size(), 1u);
    EXPECT_FALSE(device.card_present);
    EXPECT_EQ(device.memory_variant, 0);
    EXPECT_EQ(device.plan.busy_polls, 4);
    EXPECT_EQ(device.plan.error_code, 0x1A);
    EXPECT_EQ(device.plan.error_address, 0x0800FF00u);
    EXPECT_EQ(device.dynamic_status, 0x7007);
    EXPECT_THROW(parse_device_spec("busy_polls=many", config.device), SimError);
    EXPECT_THROW(parse_device_spec("colour=blue", config.device), SimError);
}

TEST(DeviceSpec, ImageStoreFaultKeys) {
    DeviceModel device;
    parse_device_spec("open_error=0x33,finish_reply=0,internal_capacity=2048,external_capacity=0x1000", device);
    EXPECT_EQ(device.store_faults.open_error, 0x33);
    EXPECT_EQ(device.store_faults.finish_reply, 0);
    EXPECT_EQ(device.capacity_bytes(Media::internal), 2048u);
    EXPECT_EQ(device.capacity_bytes(Media::external), 0x1000u);
    // A value of '-' puts a key back to unset or to its default; here the internal capacity comes
    // out as 3007 KiB, and with card=0 the external capacity is zero.
    parse_device_spec("finish_reply=-,internal_capacity=-,mem_variant=0,card=0", device);
    EXPECT_FALSE(device.store_faults.finish_reply);
    EXPECT_EQ(device.capacity_bytes(Media::internal), 3007u * 1024);
    EXPECT_EQ(device.capacity_bytes(Media::external), 0u) << "no card, no room";
    EXPECT_THROW(parse_device_spec("open_error=lots", device), SimError);

    Faults faults;
    apply_fault_setting(faults, "loss_percent", "25");
    apply_fault_setting(faults, "loss_seed", "0x2A");
    EXPECT_EQ(faults.loss_percent, 25);
    // 0x2A is read as 42; loss_percent above 100 throws.
    EXPECT_EQ(faults.loss_seed, 42u);
    EXPECT_THROW(apply_fault_setting(faults, "loss_percent", "101"), SimError);
}

// The control session edits a live programmer in an in-process Simulator. In "state 1", images=2+1
// counts internal and external images, and with_state runs its lambda on that programmer's state.
TEST(DeviceSpec, ControlChannelChangesAndShowsTheDevice) {
    Simulator simulator;
    ProgrammerConfig config;
    config.serial = true;
    const int id = simulator.add_programmer(config);
    ControlSession session(simulator);
    EXPECT_EQ(session.handle("device 1 images=A;B,card_images=C,error_code=0x10").back(), "ok");
    const auto lines = session.handle("state 1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("state 1 images=2+1 selected=0 running=0", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "ok");
    EXPECT_EQ(session.handle("device 1 nonsense=1").back().rfind("error:", 0), 0u);
    EXPECT_EQ(session.handle("fault 1 loss_percent=10 loss_seed=3").back(), "ok");
    EXPECT_EQ(simulator.faults(id).loss_percent, 10);
    simulator.with_state(id, [](ProgrammerState& state) {
        state.device.store_session = StoreSession{};
        state.device.store_session->bytes.resize(5);
    });
    const std::string line = session.handle("state 1").front();
    // A store session with 5 bytes shows as add@1:5; used=8192+4096 fits 4096 bytes for each of
    // the three images given without a size.
    EXPECT_NE(line.find(" store=add@1:5"), std::string::npos) << line;
    EXPECT_NE(line.find(" used=8192+4096"), std::string::npos) << line;
    simulator.with_state(id, [](ProgrammerState& state) { EXPECT_EQ(state.device.plan.error_code, 0x10); });
}

}  // namespace
