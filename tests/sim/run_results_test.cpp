// SPDX-License-Identifier: MIT
// What a programmer reports of its image runs, fetched the way the SDK
// fetches it (blob requests, replies in pieces, over UDP): the timing record
// of the last run (166) and the screen (167). Run inside tools/netns-run.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "device/blob_protocol.h"
#include "device/command_set.h"
#include "device_test_support.h"
#include "image_maker.h"
#include "image_store.h"
#include "json_channel.h"
#include "link/link_protocol.h"
#include "simulator.h"
#include "test_network.h"
#include "transport/ethernet_transport.h"

namespace {

namespace blob = kestrel::device::blob;
namespace commands = kestrel::device::commands;
namespace link = kestrel::link;
namespace sim = kestrel::sim;
using Json = nlohmann::json;

constexpr const char* k_address = "127.0.0.2";
constexpr std::uint8_t k_timing = 166;
constexpr std::uint8_t k_screen = 167;

// Eleven algorithm blocks of different sizes, so block 10 and 11 need the
// hexadecimal digits of their section names.
std::vector<std::uint8_t> eleven_block_image() {
    kestrel::image_maker::ImageSpec spec;
    spec.description = "Timing probe";
    // Each of the 11 iterations passes a different first argument to pattern(), 100 + 700 i, which
    // runs from 100 for i = 0 to 7100 for i = 10. The second argument is i.
    for (std::uint32_t i = 0; i < 11; ++i) spec.blocks.push_back(kestrel::image_maker::pattern(100 + 700 * i, i));
    return kestrel::image_maker::build_image(spec);
}

// The chain's block lengths after the header block, read from the image.
std::vector<std::uint32_t> algorithm_block_lengths(const std::vector<std::uint8_t>& image) {
    // Offsets come from block_offsets(). Index 0 is skipped, and each later block ends where the
    // next one begins, with the last one ending at the end of the image. For offsets {0, 64, 164}
    // in a 964-byte image the result is {100, 800}.
    std::vector<std::uint32_t> lengths;
    const auto offsets = kestrel::image_maker::block_offsets(image);
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : image.size();
        lengths.push_back(static_cast<std::uint32_t>(end - offsets[i]));
    }
    return lengths;
}

// Accepts only a JSON string of exactly 16 characters, each a hex digit and none lowercase.
// "00000001A2B3C4D5" passes, while the same text with "a2b3" or with 15 digits fails. A number or
// null fails at the first check.
bool is_tick_text(const Json& value) {
    if (!value.is_string() || value.get<std::string>().size() != 16) return false;
    for (char c : value.get<std::string>())
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
    return true;
}

// Reads the text as base 16 into 64 bits. Callers check is_tick_text first, because stoull throws
// on text without hex digits and get<std::string>() throws on a non-string.
std::uint64_t ticks(const Json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

// Formats the number as two uppercase hex digits: 9 gives "sap_alg_block_09_timing", 10 gives
// "..._0A_..." and 11 gives "..._0B_...". The 48-byte buffer easily holds the 23 characters and
// the terminator.
std::string block_section(std::size_t number) {
    char name[48];
    std::snprintf(name, sizeof name, "sap_alg_block_%02zX_timing", number);
    return name;
}

TEST(AlgorithmBlocks, AreTheChainAfterTheHeaderBlock) {
    const std::vector<std::uint8_t> built = eleven_block_image();
    // A chain of 16-byte blocks: far more than a timing record can name.
    std::vector<std::uint8_t> tiny(64 * 1024, 0);
    // This makes 65536 zero bytes with byte 11 of each 16-byte step set to 16, which is 4096
    // steps. The case below expects only 255 sizes of 16 from them.
    for (std::size_t at = 0; at < tiny.size(); at += 16) tiny[at + 11] = 16;
    struct Case {
        const char* name;
        sim::StoredImage image;
        std::vector<std::uint32_t> sizes;
    };
    // These are three ways a StoredImage yields sizes. Stored bytes are read as the chain after
    // the header block. A size with no bytes counts as one block of that size. The tiny chain is
    // cut at 255 entries.
    const std::vector<Case> cases = {
        {"an image the host stored", {"built", 0, built}, algorithm_block_lengths(built)},
        {"an image configured by its size", {"configured", 8192}, {8192}},
        {"a damaged chain of tiny blocks", {"tiny", 0, tiny}, std::vector<std::uint32_t>(255, 16)},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::algorithm_block_sizes(c.image), c.sizes) << c.name;
}

class RunResults : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails whenever the test runs outside the namespace tools/netns-run
        // sets up, since the programmer is reached over a socket.
        if (!kestrel::test::inside_test_namespace()) GTEST_SKIP() << "socket test: run it through tools/netns-run";
        // The device layers start before the simulator and link exist. link_ uses the same
        // transports_, and TearDown shuts them down.
        kestrel::test::start_device_layers(transports_);
        image_ = eleven_block_image();
        sim::ProgrammerConfig config;
        config.ip = k_address;
        config.identity.name = "Line1";
        // The probe is the programmer's only internal image, with its byte count as size and its
        // bytes attached. So algorithm_block_lengths(image_) gives the sections a run of it should
        // report.
        config.device.internal_images.push_back(sim::StoredImage{"Timing probe", static_cast<std::uint32_t>(image_.size()), image_});
        simulator_ = std::make_unique<sim::Simulator>();
        id_ = simulator_->add_programmer(config);
        // The link opens only after add_programmer, so a programmer is already there to answer at
        // k_address.
        ASSERT_TRUE(kestrel::test::open_programmer_link(link_, k_address));
    }
    // Teardown runs in reverse order: the link's carrier closes first, then the ethernet
    // transport, and the simulator is destroyed last.
    void TearDown() override {
        link_.carrier().close();
        transports_.ethernet.shut_down();
        simulator_.reset();
    }

    // Selects and starts the image, then polls. The loop body is empty because execution_busy() in
    // the condition is the poll itself. The loop stops at the first not-busy answer or after 10
    // polls, and the ASSERT polls once more.
    void run_image(std::uint8_t number) {
        ASSERT_TRUE(commands::select_image(link_, number));
        ASSERT_TRUE(commands::start_selected_image(link_));
        // The plan answers "running" to two polls; a few more cover a lost one.
        for (int poll = 0; poll < 10 && commands::execution_busy(link_); ++poll) {}
        ASSERT_FALSE(commands::execution_busy(link_));
    }
    // Sends the blob code with an empty string_view body and returns what blob::exchange collects,
    // result code and text.
    blob::Received fetch(std::uint8_t code) { return blob::exchange(link_, code, std::string_view{}); }
    Json timing_record() {
        const blob::Received reply = fetch(k_timing);
        EXPECT_EQ(reply.result, blob::k_ok);
        // With exceptions off, malformed text becomes a discarded value instead of a throw, so a
        // bad record fails checks without aborting the test.
        return Json::parse(reply.text, nullptr, false);
    }

    std::vector<std::uint8_t> image_;
    kestrel::transport::Transports transports_;
    // link_ is built from transports_, which is declared earlier and so constructed first.
    // Swapping these two fields would hand the link an unconstructed object.
    link::Link link_{transports_};
    std::unique_ptr<sim::Simulator> simulator_;
    int id_ = 0;
};

TEST_F(RunResults, TimingRecordHasOneSectionPerAlgorithmBlockOfTheImageThatRan) {
    const Json before = timing_record()["kxsettings"];
    // Before any run the record still parses and names zero algorithm blocks.
    EXPECT_EQ(before["sap_execution_timing"]["total_number_of_algorithm_blocks"], 0) << "no run yet";

    run_image(1);
    const Json settings = timing_record()["kxsettings"];
    const std::vector<std::uint32_t> lengths = algorithm_block_lengths(image_);
    ASSERT_EQ(lengths.size(), 11u);
    const Json& run = settings["sap_execution_timing"];
    EXPECT_EQ(run["total_number_of_algorithm_blocks"], lengths.size());
    EXPECT_GT(run["sap_execution_tick_frequency"].get<int>(), 0);
    ASSERT_TRUE(is_tick_text(run["start_execution"]) && is_tick_text(run["end_execution"]));
    // Requires start_execution above 2^32 ticks, so a tick count kept in 32 bits fails here.
    EXPECT_NE(ticks(run["start_execution"]) >> 32, 0u) << "the high half of the tick text is in use";

    // Seeding with start_execution means block 01 may not start before the run.
    std::uint64_t previous_end = ticks(run["start_execution"]);
    std::uint64_t all_bytes = 0;
    for (std::size_t k = 1; k <= lengths.size(); ++k) {
        SCOPED_TRACE(block_section(k));
        ASSERT_TRUE(settings.contains(block_section(k)));
        const Json& block = settings[block_section(k)];
        const std::uint32_t size = lengths[k - 1];
        all_bytes += size;
        // Steps pw, pm, vm and vr report the block's byte count; pt, vc and vv report none.
        for (const char* x : {"pw", "pm", "vm", "vr"})
            EXPECT_EQ(block[std::string("after_") + x + "_target_data_length"], size) << x;
        for (const char* x : {"pt", "vc", "vv"})
            EXPECT_FALSE(block.contains(std::string("after_") + x + "_target_data_length")) << x;
        std::uint64_t at = ticks(block["start_algorithm_block"]);
        EXPECT_GE(at, previous_end) << "blocks follow each other";
        // The 14 steps must occur in this order. Each before tick is at least the previous after
        // tick (the block start for bm), and at carries the last after tick to the end check.
        for (const char* x : {"bm", "br", "eb", "ew", "em", "pb", "pw", "pm", "pr", "pt", "vm", "vr", "vc", "vv"}) {
            const Json& b = block[std::string("before_") + x + "_target"];
            const Json& a = block[std::string("after_") + x + "_target"];
            ASSERT_TRUE(is_tick_text(b) && is_tick_text(a)) << x;
            EXPECT_GE(ticks(b), at) << x << " starts after what came before it";
            EXPECT_GE(ticks(a), ticks(b)) << x;
            at = ticks(a);
        }
        EXPECT_GT(ticks(block["end_algorithm_block"]), ticks(block["start_algorithm_block"]));
        EXPECT_GE(ticks(block["end_algorithm_block"]), at);
        // Both metrics are plain differences of step ticks: before_pw 0x100 and after_pw 0x180
        // must give 0x80.
        EXPECT_EQ(ticks(block["programming_metric_block_write_time"]),
                  ticks(block["after_pw_target"]) - ticks(block["before_pw_target"]));
        EXPECT_EQ(ticks(block["programming_metric_programming_time_after_processing"]),
                  ticks(block["after_pm_target"]) - ticks(block["before_pm_target"]));
        previous_end = ticks(block["end_algorithm_block"]);
    }
    // Eleven blocks give exactly eleven sections, so 0C must be absent.
    EXPECT_FALSE(settings.contains(block_section(12)));
    EXPECT_GE(ticks(run["end_execution"]), previous_end);
    EXPECT_EQ(settings["sap_execution_data"]["programming_metric_total_programming_bytes"], all_bytes);
    EXPECT_GT(settings["sap_shift_frequency"]["shift_frequency_in_khz"].get<int>(), 0);

    // The same image runs again while run still holds the first record for comparison.
    run_image(1);
    const Json again = timing_record()["kxsettings"]["sap_execution_timing"];
    EXPECT_GT(ticks(again["start_execution"]), ticks(run["end_execution"])) << "the next run starts after this one";
    // The next run starts after the first one ended, yet lasts exactly as many ticks.
    EXPECT_EQ(ticks(again["end_execution"]) - ticks(again["start_execution"]),
              ticks(run["end_execution"]) - ticks(run["start_execution"]))
        << "the same image takes the same time";
}

TEST_F(RunResults, TheWholeScreenArrivesInPiecesByteForByte) {
    std::string drawn;
    // The expected bytes come straight from answer_screen() on the programmer's state inside
    // with_state, for comparison with what arrives over the link.
    simulator_->with_state(id_, [&](sim::ProgrammerState& state) { drawn = sim::answer_screen(state).prepared; });
    const blob::Received reply = fetch(k_screen);
    ASSERT_EQ(reply.result, blob::k_ok);
    EXPECT_EQ(reply.text.size(), 195840u);
    // EXPECT_TRUE keeps a mismatch from printing both 195840-byte strings.
    EXPECT_TRUE(reply.text == drawn);
    // More than one reply-piece request executed on the link channel shows that the screen came in
    // several pieces.
    EXPECT_GT(simulator_->count_executed(id_, sim::k_channel_link, blob::code::k_reply_piece), 1u);
}

// A FaultCase is one switch: the spec text for parse_device_spec, the blob code to fetch, and a
// check on the reply text.
struct FaultCase {
    const char* name;
    const char* device_spec;  // as kestrel-sim takes it
    std::uint8_t code;
    std::function<void(const std::string& reply)> check;
};

TEST_F(RunResults, FaultSwitchesChangeWhatIsAnswered) {
    // A run first, so the whole record holds 11 blocks both for the faults to change and for the
    // check after clearing.
    run_image(1);
    const std::vector<FaultCase> cases = {
        {"a record that does not parse", "timing_unparseable=1", k_timing,
         [](const std::string& reply) { EXPECT_TRUE(Json::parse(reply, nullptr, false).is_discarded()); }},
        {"a tick frequency of 0", "timing_zero_frequency=1", k_timing,
         [](const std::string& reply) {
             const Json run = Json::parse(reply)["kxsettings"]["sap_execution_timing"];
             EXPECT_EQ(run["sap_execution_tick_frequency"], 0);
             EXPECT_EQ(run["total_number_of_algorithm_blocks"], 11);
         }},
        {"far more blocks than sections", "timing_blocks=1000", k_timing,
         [](const std::string& reply) {
             const Json settings = Json::parse(reply)["kxsettings"];
             EXPECT_EQ(settings["sap_execution_timing"]["total_number_of_algorithm_blocks"], 1000);
             // A count of 1000 still yields sections only up to 0B, the eleventh block that ran.
             EXPECT_TRUE(settings.contains(block_section(11)));
             EXPECT_FALSE(settings.contains(block_section(12)));
         }},
        {"a screen of 100 bytes", "screen_bytes=100", k_screen,
         [](const std::string& reply) { EXPECT_EQ(reply.size(), 100u); }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        simulator_->with_state(id_, [&](sim::ProgrammerState& state) {
            // Each spec is parsed into state.device through with_state, so the next fetch answers
            // under that switch.
            sim::parse_device_spec(c.device_spec, state.device);
        });
        const blob::Received reply = fetch(c.code);
        ASSERT_EQ(reply.result, blob::k_ok);
        c.check(reply.text);
        // Resetting result_faults to its default turns the switch off before the next case. The
        // check below shows that the record is whole again.
        simulator_->with_state(id_, [](sim::ProgrammerState& state) { state.device.result_faults = {}; });
        EXPECT_EQ(timing_record()["kxsettings"]["sap_execution_timing"]["total_number_of_algorithm_blocks"], 11)
            << "cleared, the record is whole again";
    }

    const std::string replacement = R"({"kxsettings":{"sap_execution_timing":{"start_execution":"zz"}}})";
    // timing_reply is sent verbatim in place of the record, although "zz" fails is_tick_text. It
    // is not cleared afterwards, because TearDown discards the simulator.
    simulator_->with_state(id_, [&](sim::ProgrammerState& state) { state.device.result_faults.timing_reply = replacement; });
    EXPECT_EQ(fetch(k_timing).text, replacement);
}

}  // namespace
