// SPDX-License-Identifier: MIT
// The device command set end to end: link protocol, carrier and UDP
// transport against the simulated programmer. Run inside tools/netns-run.
#include <gtest/gtest.h>

#include <simulator.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "device/command_set.h"
#include "device/interface_requests.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "support/trace_log.h"
#include "device_test_support.h"
#include "test_network.h"
#include "transport/ethernet_transport.h"
#include "transport_test_support.h"

namespace {

namespace commands = kestrel::device::commands;
namespace device = kestrel::device;
namespace transport = kestrel::transport;
namespace link = kestrel::link;
namespace sim = kestrel::sim;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* k_address = "127.0.0.2";

// Every delay handed to the sleep hook, in call order, so the reset tests can check the waits
// without really sleeping. The vector is shared by all tests, so SetUp clears it, and so does each
// test outside the fixture that reads it.
std::vector<std::uint32_t> g_sleeps;
void record_sleep(std::uint32_t milliseconds) { g_sleeps.push_back(milliseconds); }
// Reopen hook that ignores its link and limit and reports that the programmer never came back.
// This drives reset_programmer to k_reset_no_return in the tests that send a reset.
bool never_returns(link::Link&, std::uint32_t) { return false; }

class CommandSetAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        // Sockets are only opened inside the private network that tools/netns-run sets up;
        // anywhere else the whole fixture is skipped.
        if (!kestrel::test::inside_test_namespace()) GTEST_SKIP() << "socket test: run it through tools/netns-run";
        // The registry and the UDP socket must be up before connect() opens any carrier.
        kestrel::test::start_device_layers(transports_);
        g_sleeps.clear();
    }
    void TearDown() override {
        // Closes a trace that a failed assertion left open between trace::open_file and
        // trace::close.
        if (kestrel::support::trace::on()) kestrel::support::trace::close();
        // Teardown runs from the top down: the link's carrier closes first, then the shared UDP
        // transport shuts down, and the simulator is destroyed last.
        link_.carrier().close();
        transports_.ethernet.shut_down();
        simulator_.reset();
    }

    // One programmer at 127.0.0.2, connected over UDP with the link good.
    void connect(const sim::ProgrammerConfig& base) {
        // The configuration is copied so that the address can be forced to k_address without
        // touching the caller's value.
        sim::ProgrammerConfig config = base;
        config.ip = k_address;
        // Each connect builds a fresh simulator. id_ is the handle that with_state, counters,
        // set_faults and count_executed take.
        simulator_ = std::make_unique<sim::Simulator>();
        id_ = simulator_->add_programmer(config);
        // In this void helper, a failing ASSERT ends only connect(), not the test that called it.
        ASSERT_TRUE(kestrel::test::open_programmer_link(link_, k_address));
    }

    // Copies the device model out inside with_state, so tests inspect a snapshot rather than the
    // simulator's live state.
    sim::DeviceModel device_state() {
        sim::DeviceModel model;
        simulator_->with_state(id_, [&](sim::ProgrammerState& state) { model = state.device; });
        return model;
    }

    kestrel::transport::Transports transports_;
    link::Link link_{transports_};
    commands::DynamicStatus dynamic_status_;  // of this connection's last dynamic read
    std::unique_ptr<sim::Simulator> simulator_;
    int id_ = 0;
};

// Three internal images and two external ones. The tests number them across both sets, so images 4
// and 5 are "Field A" and "Field B".
sim::ProgrammerConfig legacy_programmer() {
    sim::ProgrammerConfig config;
    config.identity.model_code = 1;
    config.device.internal_images = {{"Boot", 3000}, {"App", 2000}, {"Cal", 100}};
    config.device.external_images = {{"Field A", 1024}, {"Field B", 1024}};
    // The simulator answers "busy" to three status reads after a start, then reports the error
    // code and address set below.
    config.device.plan.busy_polls = 3;
    config.device.plan.error_code = 0x0031;
    config.device.plan.error_address = 0x0800FF10;
    return config;
}

TEST_F(CommandSetAgainstSimulator, StartsAnExternalImageAndPollsItToItsError) {
    connect(legacy_programmer());
    EXPECT_EQ(commands::count_internal_images(link_), 3);
    EXPECT_EQ(commands::count_external_images(link_), 2);
    EXPECT_EQ(commands::image_description(link_, 5), "Field B");
    ASSERT_TRUE(commands::start_image(link_, 5));
    // polls also counts the call that ends the loop: three busy answers and then one idle answer
    // give 4. The cap of 20 keeps a wrong simulator from hanging the test.
    int polls = 1;
    while (commands::execution_busy(link_) && polls < 20) ++polls;
    EXPECT_EQ(polls, 4);
    // The run error belongs to the device, so the link itself stays good.
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_EQ(commands::last_error_code(link_), 0x0031);
    EXPECT_EQ(commands::last_error_address(link_), 0x0800FF10u);
}

// Two connections at once: each link has its own peer and its own status
// word, so commands interleave freely and a programmer whose reply comes back
// cut fails only its own link.
TEST_F(CommandSetAgainstSimulator, TwoLinksKeepTheirOwnProgrammerAndStatus) {
    connect(legacy_programmer());
    sim::ProgrammerConfig second = legacy_programmer();
    second.ip = "127.0.0.3";
    second.device.internal_images = {{"Only", 10}};
    const int second_id = simulator_->add_programmer(second);
    // The second link shares the same Transports, and so the same UDP socket, as link_; only its
    // peer address tells the two apart.
    link::Link other{transports_};
    other.set_kind(link::LinkKind::kestrel);
    ASSERT_TRUE(other.carrier().open_ethernet("127.0.0.3"));

    // Interleaving link_, then other, then link_ again shows that each reply reaches the link
    // whose programmer sent it.
    EXPECT_EQ(commands::count_internal_images(link_), 3);
    EXPECT_EQ(commands::count_internal_images(other), 1);
    EXPECT_EQ(commands::count_internal_images(link_), 3);

    sim::Faults cut;
    cut.truncate_replies = 1;
    cut.truncate_to = 6;  // the header alone: no acknowledgement byte
    // The fault is set on the second programmer only, so only replies to `other` are cut.
    simulator_->set_faults(second_id, cut);
    // The reply carries no acknowledgement byte, so the count reads as 0 and `other` fails while
    // link_ stays good.
    EXPECT_EQ(commands::count_internal_images(other), 0);
    EXPECT_TRUE(other.failed());
    EXPECT_FALSE(link_.failed());
    EXPECT_EQ(commands::count_internal_images(link_), 3);
    // Command 27 (count internal images) reached the first programmer three times, from link_ at
    // the three calls above.
    EXPECT_EQ(simulator_->count_executed(id_, sim::k_channel_link, 27), 3u);
    // TearDown closes only link_'s carrier, so this local link closes its own carrier before it
    // goes out of scope.
    other.carrier().close();
}

TEST_F(CommandSetAgainstSimulator, StartOfAMissingImageFailsAndLeavesItsErrorBehind) {
    sim::ProgrammerConfig config = legacy_programmer();
    config.device.missing_image_error = 0x0077;
    connect(config);
    // Image 9 lies past the five images, so the start fails and the link is left failed.
    EXPECT_FALSE(commands::start_image(link_, 9));
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_failed);
    EXPECT_EQ(commands::last_error_code(link_), commands::k_unreadable_word);
    // The error-code command (51) never reached the device: over a failed link, last_error_code
    // returns the sentinel without transmitting.
    EXPECT_EQ(simulator_->count_executed(id_, sim::k_channel_link, 51), 0u);
    // Once the link is good again, command 51 is sent and the programmer reports the error that
    // the missing image left behind.
    link_.set_HS_ERROR(link::k_link_good);
    EXPECT_EQ(commands::last_error_code(link_), 0x0077);
}

TEST_F(CommandSetAgainstSimulator, DynamicDataRoundTripsAndReportsAFailingStatus) {
    connect(legacy_programmer());
    const Bytes written = {0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_TRUE(commands::dynamic_program(link_, 0x2000, written));
    // An odd length of 5 bytes exercises the word-packed read.
    Bytes odd(5);
    EXPECT_TRUE(commands::dynamic_read(link_, 0x2000, odd, dynamic_status_));
    EXPECT_EQ(odd, written);
    // A 300-byte read is longer than the 5 bytes written. The bytes past them read as 0xFF, as
    // checked below.
    Bytes long_read(300);
    EXPECT_TRUE(commands::dynamic_read(link_, 0x2000, long_read, dynamic_status_));
    EXPECT_TRUE(std::equal(written.begin(), written.end(), long_read.begin()));
    EXPECT_TRUE(std::all_of(long_read.begin() + 5, long_read.end(), [](std::uint8_t b) { return b == 0xFF; }));

    // Forces a failing status straight into the simulator's device state. In the status table of
    // command_set_test, 0x0105 is one of the statuses followed by an error address.
    simulator_->with_state(id_, [](sim::ProgrammerState& state) {
        state.device.dynamic_status = 0x0105;
        state.device.dynamic_error_address = 0x2003;
    });
    EXPECT_FALSE(commands::dynamic_read(link_, 0x2000, odd, dynamic_status_));
    EXPECT_EQ(dynamic_status_.status, 0x0105);
    EXPECT_EQ(dynamic_status_.error_address, 0x2003u);
    // A failing dynamic status is a device answer, not a link failure.
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
}

TEST_F(CommandSetAgainstSimulator, LinkTestPassesAllBlocks) {
    connect(legacy_programmer());
    std::int32_t bytes_per_second = 0;
    std::int32_t kilobytes_per_second = 0;
    // The simulator counts link_tests for this feature request; 1000 of them must have run, and
    // the throughput reported back must be positive.
    EXPECT_TRUE(link_.run_raw_link_feature(0x58005555, 0, 0, 0, &bytes_per_second, &kilobytes_per_second));
    EXPECT_EQ(simulator_->counters(id_).link_tests, 1000u);
    EXPECT_GT(bytes_per_second, 0);
}

TEST_F(CommandSetAgainstSimulator, LegacyMemoryFiguresAndCard) {
    sim::ProgrammerConfig config = legacy_programmer();
    config.device.card_label = "LINE 4";
    config.device.card_size_bytes = 64u << 20;
    connect(config);
    // The internal image sizes sum to 3000 + 2000 + 100 = 5100, and integer division gives 5100 /
    // 1024 = 4 kB used of 7103, leaving 7099.
    const auto internal = commands::legacy_memory_figures(link_, commands::k_media_internal);
    ASSERT_TRUE(internal.has_value());
    EXPECT_EQ(internal->total_kb, 7103u);
    EXPECT_EQ(internal->used_kb, 5100u / 1024);
    EXPECT_EQ(internal->available_kb, 7103u - 5100u / 1024);
    // The card holds 64 << 20 bytes, which is 65536 kB. The two 1024-byte images take 2 kB,
    // leaving 65534.
    const auto external = commands::legacy_memory_figures(link_, commands::k_media_external);
    ASSERT_TRUE(external.has_value());
    EXPECT_EQ(external->total_kb, 65536u);
    EXPECT_EQ(external->used_kb, 2u);
    EXPECT_EQ(external->available_kb, 65534u);

    const auto card = device::card_information(link_);
    ASSERT_TRUE(card.has_value());
    EXPECT_TRUE(card->present);
    EXPECT_EQ(card->label, "LINE 4");
    // Formatting the card empties the simulator's external image list, so the used figure drops to
    // 0.
    EXPECT_TRUE(device::format_card(link_));
    EXPECT_TRUE(device_state().external_images.empty());
    EXPECT_EQ(device::used_external_kb(link_), 0u);
}

TEST_F(CommandSetAgainstSimulator, BusyBracketAndIdentityRequests) {
    connect(legacy_programmer());
    EXPECT_EQ(device::busy_bracket_begin(link_), 1);
    EXPECT_EQ(device::transfer_indicator(link_), 1);
    EXPECT_EQ(device::busy_bracket_end(link_), 1);
    // Only interface-control records are kept, in executed order: one each for begin, indicator
    // and end.
    std::vector<Bytes> bracket;
    for (const auto& record : simulator_->executed_requests(id_))
        if (record.channel == sim::k_channel_interface_control) bracket.push_back(record.bytes);
    EXPECT_EQ(bracket, (std::vector<Bytes>{{0x23, 1, 0}, {0x24, 1, 1}, {0x23, 1, 3}}));

    EXPECT_EQ(device::device_name(link_), "Kestrel");
    EXPECT_EQ(device::firmware_version(link_), "4.10");
    const auto information = device::device_information_text(link_);
    ASSERT_TRUE(information.has_value());
    EXPECT_TRUE(information->starts_with("K&X,1,Kestrel,")) << *information;
}

TEST_F(CommandSetAgainstSimulator, ResetWaitsAtLeastTheMinimumAndReopens) {
    sim::ProgrammerConfig config = legacy_programmer();
    config.identity.reset_duration = std::chrono::milliseconds(300);
    connect(config);
    // The sleep hook only records. The reopen hook runs the real reopen_after_reset but hands it
    // record_sleep, so its waits are recorded too.
    const commands::ResetWaits waits{record_sleep, [](link::Link& l, std::uint32_t limit_ms) {
                                         return link::ports::reopen_after_reset(l, limit_ms, record_sleep);
                                     }};
    kestrel::testing::TempDir dir;
    // Tracing goes to a temporary file so the test can check afterwards that the reset was logged.
    ASSERT_TRUE(kestrel::support::trace::open_file(dir.file("reset.out")));
    link_.set_HS_ERROR(link::k_link_failed);  // a reset is also the way out of a failed link

    // With a reset duration of 300 ms and a limit of 1000, the programmer returns and the reopen
    // succeeds.
    EXPECT_EQ(commands::reset_programmer(link_, 1000, waits), commands::k_reset_ok);
    kestrel::support::trace::close();
    EXPECT_EQ(simulator_->counters(id_).resets, 1u);
    ASSERT_FALSE(g_sleeps.empty());
    // Whatever the reopen does later, the first wait is the fixed minimum reset delay.
    EXPECT_EQ(g_sleeps.front(), commands::k_minimum_reset_delay_ms);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    // The reopened link carries commands again.
    EXPECT_EQ(commands::count_internal_images(link_), 3);

    // Each decoded trace line is searched with its stamp stripped.
    bool traced = false;
    for (const auto& line : kestrel::testing::decode_trace_file(dir.file("reset.out")))
        traced = traced || kestrel::testing::without_stamp(line).find("RESETDEVICE Called") != std::string::npos;
    EXPECT_TRUE(traced);
}

TEST_F(CommandSetAgainstSimulator, ResetReportsAProgrammerThatDoesNotComeBack) {
    connect(legacy_programmer());
    // With a limit of 8000 ms, the single recorded wait is 8000. The serial test passes 0 and gets
    // the minimum instead, so the wait is never shorter than the minimum.
    EXPECT_EQ(commands::reset_programmer(link_, 8000, {record_sleep, never_returns}), commands::k_reset_no_return);
    EXPECT_EQ(g_sleeps, std::vector<std::uint32_t>{8000});
    // The simulator counts the reset on its own side, so the test waits up to 2 s for the counter
    // rather than reading it at once.
    EXPECT_TRUE(simulator_->wait_until(id_, [](const sim::Counters& c) { return c.resets == 1; },
                                       std::chrono::milliseconds(2000)));
}

// Over a serial line the reset request travels as a frame, the modem lines
// are pulsed, and the word commands work the same as over UDP.
TEST(CommandSetOverSerial, CommandsAndResetOnAPseudoTerminal) {
    // A private registry, so that COM 5 can be mapped to the simulator's pseudo-terminal below.
    kestrel::test::use_private_registry();
    kestrel::transport::Transports transports;
    link::Link link_{transports};
    sim::Simulator simulator;
    sim::ProgrammerConfig config = legacy_programmer();
    config.serial = true;
    const int id = simulator.add_programmer(config);
    kestrel::test::map_com_port(5, simulator.serial_path(id));
    ASSERT_TRUE(link_.carrier().open_serial(5));
    // Without open_programmer_link, the kind and the good link state are set by hand after the
    // serial carrier opens.
    link_.set_kind(link::LinkKind::kestrel);
    link_.set_HS_ERROR(link::k_link_good);

    EXPECT_EQ(commands::count_internal_images(link_), 3);
    EXPECT_EQ(commands::image_description(link_, 4), "Field A");
    EXPECT_TRUE(commands::start_image(link_, 4));

    // This test is outside the fixture, so it clears the shared sleep record itself.
    g_sleeps.clear();
    EXPECT_EQ(commands::reset_programmer(link_, 0, {record_sleep, never_returns}), commands::k_reset_no_return);
    // A limit of 0 is raised to the minimum reset delay, which is the only wait when the reopen
    // never succeeds.
    EXPECT_EQ(g_sleeps, std::vector<std::uint32_t>{commands::k_minimum_reset_delay_ms});
    EXPECT_TRUE(simulator.wait_until(id, [](const sim::Counters& c) { return c.resets == 1; },
                                     std::chrono::milliseconds(2000)));
    link_.carrier().close();
}

TEST(ResetWithoutConnection, SendsNothingAndSucceeds) {
    kestrel::transport::Transports transports;
    // This link's carrier is never opened.
    link::Link link_{transports};
    g_sleeps.clear();
    link_.set_HS_ERROR(link::k_link_failed);
    // With no carrier there is nothing to send and nothing to wait for: the result is k_reset_ok,
    // the failed link is set back to good, and no sleep is recorded.
    EXPECT_EQ(commands::reset_programmer(link_, 100, {record_sleep, never_returns}), commands::k_reset_ok);
    EXPECT_EQ(link_.HS_ERROR(), link::k_link_good);
    EXPECT_TRUE(g_sleeps.empty());
}

}  // namespace
