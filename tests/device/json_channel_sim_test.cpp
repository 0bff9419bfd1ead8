// SPDX-License-Identifier: MIT
// The JSON channel end to end against the simulated programmer: link
// protocol, carrier and UDP transport, and a programmer scripted to
// misbehave. Run inside tools/netns-run.
#include <gtest/gtest.h>

#include <simulator.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/blob_protocol.h"
#include "device/json_channel.h"
#include "device/settings_document.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "device_test_support.h"
#include "test_network.h"
#include "transport/ethernet_transport.h"
#include "transport_test_support.h"

namespace {

namespace blob = kestrel::device::blob;
namespace json = kestrel::device::json;
namespace link = kestrel::link;
namespace sim = kestrel::sim;

constexpr const char* k_address = "127.0.0.2";

class JsonChannelAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kestrel::test::inside_test_namespace()) GTEST_SKIP() << "socket test: run it through tools/netns-run";
        kestrel::test::start_device_layers(transports_);
        sim::ProgrammerConfig config;
        config.ip = k_address;
        // The property that every recovery read in the hostile test fetches back.
        config.device.json.properties[sim::property_key(0, "general", "owner")] = "line 4";
        simulator_ = std::make_unique<sim::Simulator>();
        id_ = simulator_->add_programmer(config);
        ASSERT_TRUE(kestrel::test::open_programmer_link(link_, k_address));
    }
    void TearDown() override {
        link_.carrier().close();
        transports_.ethernet.shut_down();
        simulator_.reset();
    }
    void script(const std::function<void(sim::JsonChannelModel&)>& change) {
        // The change is made by reference to the live model the simulator answers from.
        simulator_->with_state(id_, [&](sim::ProgrammerState& state) { change(state.device.json); });
    }
    sim::JsonChannelModel json_state() {
        sim::JsonChannelModel model;
        // Copies the model out so the test can inspect it after with_state has returned.
        simulator_->with_state(id_, [&](sim::ProgrammerState& state) { model = state.device.json; });
        return model;
    }

    kestrel::transport::Transports transports_;
    // Members are built in declaration order, so transports_ must stay declared before link_,
    // which is built from it.
    link::Link link_{transports_};
    std::unique_ptr<sim::Simulator> simulator_;
    int id_ = 0;
};

struct HostileCase {
    const char* name;
    std::function<void(sim::JsonChannelModel&)> fault;
    std::function<int()> run;
    int result;
};

int get_owner(kestrel::link::Link& link_) {
    const std::string payload =
        R"({"kxsettings":{"sap_get_property_value":{"resource_or_image_id":0,"category_name":"general","property_name":"owner"}}})";
    // Returns the blob layer's result code rather than the property value, so faults in the
    // channel show up as blob codes.
    return blob::exchange(link_, blob::code::k_get_property, payload).result;
}

TEST_F(JsonChannelAgainstSimulator, EachHostileReplyGivesItsCodeAndTheChannelStaysUsable) {
    const std::vector<HostileCase> cases = {
        {"a reply that does not parse", [](sim::JsonChannelModel& j) { j.faults.unparseable_replies = 1; },
         [this] { return json::list_objects(link_, "").result; }, json::k_command_failed},
        {"a piece of length 0 before the total", [](sim::JsonChannelModel& j) { j.faults.zero_length_pieces = 1; },
         [this] { return get_owner(link_); }, blob::k_failed},
        {"a bad trailer", [](sim::JsonChannelModel& j) { j.faults.bad_trailers = 1; }, [this] { return get_owner(link_); }, blob::k_bad_trailer},
        {"an upload slot above 16", [](sim::JsonChannelModel& j) { j.faults.upload_slot = 17; },
         [this] { return blob::send(link_, blob::code::k_set_property, std::vector<std::uint8_t>(3000, 'x')); }, blob::k_failed},
        {"a claimed reply total of 4 GB", [](sim::JsonChannelModel& j) { j.faults.claimed_total = 0xFFFFFFFF; },
         [this] { return get_owner(link_); }, blob::k_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.fault);
        // Counters restart with each case, so after the loop they cover only the last case and its
        // recovery read.
        simulator_->reset_counters(id_);
        EXPECT_EQ(c.run(), c.result);
        script([](sim::JsonChannelModel& j) { j.faults = sim::JsonFaults{}; });
        EXPECT_EQ(json::property_value(link_, 0, "general", "owner"), "line 4") << "the next request works again";
    }
    // The last case is the 4 GB total. The single counted piece request comes from the recovery
    // read after it.
    EXPECT_EQ(simulator_->count_executed(id_, sim::k_channel_link, blob::code::k_reply_piece), 1u)
        << "the 4 GB total was refused without asking for a piece";
}

TEST_F(JsonChannelAgainstSimulator, ObjectCommandsWithResponseCheck) {
    script([](sim::JsonChannelModel& j) {
        // Two objects of different file types, so listing by kximagekey must find only the first.
        j.objects.push_back({"kxi-1", "kximagekey", "first", "{}"});
        j.objects.push_back({"kxk-2", "kxkestrelkey", "second", "{}"});
    });
    const auto keys = json::list_objects(link_, "kximagekey");
    EXPECT_EQ(keys.result, json::k_command_ok);
    const auto listed = kestrel::device::SettingsDocument::parse(keys.reply);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->get_integer("json_response", "number_of_items", -1), 1);
    // Listed items are numbered from 1 in their key names, as in 1_uniqueid.
    EXPECT_EQ(listed->get_text("json_response", "1_uniqueid", ""), "kxi-1");

    EXPECT_EQ(json::delete_object(link_, "kxi-1").result, json::k_command_ok);
    EXPECT_NE(json::delete_object(link_, "kxi-1").result, json::k_command_ok) << "already gone";
    // Only the deleted object is gone from the simulator's model.
    EXPECT_EQ(json_state().objects.size(), 1u);
}

}  // namespace
