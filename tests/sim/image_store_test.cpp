// SPDX-License-Identifier: MIT
// The simulated programmer's image store end to end over the datagram face:
// images stored as a host sends them, read back, described, listed and
// erased, on both media, and the store's scripted failures.
// Runs only inside the test network namespace (tools/netns-run).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device_model.h"
#include "image_host.h"

namespace kestrel::sim {
namespace {

using testing::as_stored;
using testing::Bytes;
using testing::ImageHost;
using testing::Json;
using testing::plain_image;
using testing::text_bytes;

// The programmer's address, given both to the simulator's configuration and to the host so that
// the host's datagrams reach the one programmer this fixture creates.
constexpr const char* k_ip = "127.0.0.2";
// Media bytes sent as the first byte of store, open and erase-by-identifier requests; in every
// listing, internal images are numbered before external ones.
constexpr std::uint8_t k_internal = 1;
constexpr std::uint8_t k_external = 2;

// Each test gets a fresh Simulator with one programmer at k_ip and an ImageHost that drives it
// over UDP, so no image or fault carries over from one test to the next.
class ImageStore : public ::testing::Test {
protected:
    // id_ names the programmer for configure() and for the simulator's counters; it must be set
    // before either is used.
    void SetUp() override {
        ProgrammerConfig config;
        config.ip = k_ip;
        id_ = sim_.add_programmer(config);
    }

    // Edits the programmer's device model in place through the simulator, so tests can preload
    // images, fault scripts or card settings before the host sends anything.
    void configure(const std::function<void(DeviceModel&)>& change) {
        sim_.with_state(id_, [&](ProgrammerState& state) { change(state.device); });
    }

    // Two steps in a fixed order: the link request {28, number} selects an image and must answer
    // empty, then word 30 reads that image's start address as a double word. A number past the
    // last image reads 0xFFFFFFFF (see ImagesAreNumberedInternalFirstAndLiveEndToEnd).
    std::uint32_t start_address(std::uint8_t number) {
        EXPECT_TRUE(host_.link({28, number}).empty());
        return host_.double_word({30});
    }

    // The image count is word 27 plus word 102; the tests show word 27 counting internal images
    // and word 102 external ones. Images are numbered from 1 across both media, so the result is
    // the internal descriptions followed by the external ones.
    std::vector<std::string> descriptions() {
        const std::size_t count = host_.word({27}) + host_.word({102});
        std::vector<std::string> out;
        for (std::size_t n = 1; n <= count; ++n) out.push_back(host_.description(static_cast<std::uint8_t>(n)));
        return out;
    }

    // The request is the media byte followed by the identifier's characters, with no terminator.
    // Across the tests, {0,0,0,0} means erased and {0,1,0,1} means no such image on that medium.
    Bytes erase_by_identifier(std::uint8_t media, const std::string& id) {
        Bytes payload = {media};
        payload.insert(payload.end(), id.begin(), id.end());
        return host_.blob(134, payload);
    }

    Simulator sim_;
    testing::UdpPeer peer_;
    // host_ holds a reference to peer_, and members are built in declaration order, so peer_ must
    // stay declared above host_.
    ImageHost host_{peer_, k_ip};
    int id_ = 0;
};

// A successful store answers 0xFFFF. Reading back gives as_stored(plain): the unscrambled bytes,
// not the scrambled ones the host sent. Both read paths must agree.
TEST_F(ImageStore, AStoredImageReadsBackUnscrambledWithEveryBlockMarked) {
    const Bytes plain = plain_image("Motor controller v2", {1500, 333, 2048});
    ASSERT_EQ(host_.store(k_internal, image_maker::scramble(plain)), 0xFFFF);

    EXPECT_EQ(host_.word({27}), 1);
    EXPECT_EQ(host_.description(1), "Motor controller v2");
    const std::uint32_t address = start_address(1);
    EXPECT_EQ(address, k_internal_image_base);
    const Bytes stored = as_stored(plain);
    EXPECT_EQ(host_.read(address, plain.size()), stored);
    EXPECT_EQ(host_.read_interface(address, plain.size()), stored);
    // Past the image's end, and at an odd count, the memory reads erased.
    EXPECT_EQ(host_.link({2, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03}), Bytes({stored[0], stored[1], stored[2], 0x00}));
    // The read starts two bytes before the image's end, so it covers the last two stored bytes and
    // then two erased 0xFF bytes.
    const Bytes beyond = host_.read(address + static_cast<std::uint32_t>(plain.size()) - 2, 4);
    EXPECT_EQ(beyond, Bytes({stored[plain.size() - 2], stored[plain.size() - 1], 0xFF, 0xFF}));
    // Interface query 0x2C answers the image size as four big-endian bytes. The expectation builds
    // only the low two, so it holds only while the image is under 65536 bytes.
    EXPECT_EQ(host_.interface({0x2C}), Bytes({0, 0, std::uint8_t(plain.size() >> 8), std::uint8_t(plain.size())}));
}

TEST_F(ImageStore, TheDescriptionIsReadFromTheImageBytes) {
    // 254 'D's, the longest case; together with "Even" (4), "Odd" (3) and "x" (1), the cases cover
    // both even and odd description lengths.
    const std::string longest(1278 - 1024, 'D');
    const std::vector<std::string> cases = {"Even", "Odd", "x", longest};
    for (const std::string& text : cases) ASSERT_EQ(host_.store(k_internal, image_maker::scramble(plain_image(text, {64}))), 0xFFFF);
    // Images are numbered in the order they were stored, so the descriptions come back in the
    // order of cases.
    EXPECT_EQ(descriptions(), cases);
    // Document 162 looks an image up by identifier; image 2 is "Odd". The size it reports is the
    // size of the plain image, not of the scrambled bytes that were sent.
    const Json info = host_.document(162, text_bytes(host_.identifier(2)));
    EXPECT_EQ(info, Json::parse(R"({"kxsettings": {"image_information_block":
        {"image_size": )" + std::to_string(plain_image("Odd", {64}).size()) + R"(, "image_description": "Odd"}}})"));
}

// Configured images have a size but no content. Stored images go after them on their medium, so
// each start address is the medium's base plus the sizes before it: "Internal two" starts 1000
// bytes in, after the 1000-byte "Boot".
TEST_F(ImageStore, ImagesAreNumberedInternalFirstAndLiveEndToEnd) {
    configure([](DeviceModel& device) {
        device.internal_images = {{"Boot", 1000}};
        device.external_images = {{"Field", 3000}};
    });
    const Bytes added_external = plain_image("On the card", {100});
    const Bytes added_internal = plain_image("Internal two", {200});
    ASSERT_EQ(host_.store(k_external, image_maker::scramble(added_external)), 0xFFFF);
    ASSERT_EQ(host_.store(k_internal, image_maker::scramble(added_internal)), 0xFFFF);

    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Boot", "Internal two", "Field", "On the card"}));
    EXPECT_EQ(start_address(1), k_internal_image_base);
    EXPECT_EQ(start_address(2), k_internal_image_base + 1000);
    EXPECT_EQ(start_address(3), k_external_image_base);
    EXPECT_EQ(start_address(4), k_external_image_base + 3000);
    // One past the fourth and last image.
    EXPECT_EQ(start_address(5), 0xFFFFFFFFu);
    // Configured images have no bytes to show.
    EXPECT_EQ(host_.read(k_internal_image_base, 4), Bytes(4, 0xFF));
    // Only stored images have bytes; this one starts after the configured 3000-byte "Field".
    EXPECT_EQ(host_.read(k_external_image_base + 3000, added_external.size()), as_stored(added_external));
    Bytes last_used;
    // The card's last byte in use is an offset from the card's start: 3000 configured bytes plus
    // the added image, minus one. Written with wire::put32 to match the reply's encoding.
    wire::put32(last_used, static_cast<std::uint32_t>(3000 + added_external.size() - 1));
    EXPECT_EQ(host_.interface({0x2D}), last_used) << "the card reports its last byte in use";
}

TEST_F(ImageStore, EraseByIdentifierRemovesExactlyThatImage) {
    configure([](DeviceModel& device) {
        device.internal_images = {{"A", 100}, {"B", 100}};
        device.external_images = {{"C", 100}, {"D", 100}};
    });
    // Image 2 is "B" and image 4 is "D". Identifiers start with "img-" and are 12 characters long;
    // a number past the last image gives "NONE".
    const std::string b = host_.identifier(2);
    const std::string d = host_.identifier(4);
    ASSERT_EQ(b.rfind("img-", 0), 0u) << b;
    ASSERT_EQ(b.size(), 12u);
    EXPECT_NE(b, d);
    EXPECT_EQ(host_.identifier(5), "NONE");

    // An erase names a medium, and an identifier that is on the other medium is refused with
    // nothing removed.
    EXPECT_EQ(erase_by_identifier(k_external, b), Bytes({0, 1, 0, 1})) << "B is not on the card";
    EXPECT_EQ(erase_by_identifier(k_internal, b), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"A", "C", "D"}));
    // After "B" is erased, "C" becomes image 2. Its identifier is kept so the test can check that
    // it survives erasing "D".
    const std::string c = host_.identifier(2);
    EXPECT_EQ(host_.identifier(3), d) << "identifiers stay with their images";
    EXPECT_EQ(erase_by_identifier(k_external, d), Bytes({0, 0, 0, 0}));
    // A second erase of the same identifier finds nothing.
    EXPECT_EQ(erase_by_identifier(k_external, d), Bytes({0, 1, 0, 1}));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(host_.identifier(2), c);
}

// The link request 135 erases by overall number. Later images move down one number but keep their
// start address; numbers 0 and past the end are refused.
TEST_F(ImageStore, EraseByNumberRenumbersTheRest) {
    configure([](DeviceModel& device) {
        device.internal_images = {{"A", 100}, {"B", 100}};
        device.external_images = {{"C", 100}};
    });
    const std::uint32_t c_address = start_address(3);
    EXPECT_EQ(host_.link({135, 1}), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(start_address(2), c_address) << "addresses stay while the image exists";
    // After erasing "A", only two images remain, so number 3 no longer exists.
    EXPECT_EQ(host_.link({135, 3}), Bytes({0, 1, 0, 1}));
    EXPECT_EQ(host_.link({135, 0}), Bytes({0, 1, 0, 1}));
    EXPECT_EQ(host_.link({135, 2}), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"B"}));
}

TEST_F(ImageStore, ListAndMemoryDocuments) {
    configure([](DeviceModel& device) {
        device.internal_images = {{"A", 100}};
        // 64 MiB is 65536 KiB, the external size the memory document reports whenever a card is
        // present.
        device.card_size_bytes = 64u << 20;
    });
    ASSERT_EQ(host_.store(k_external, image_maker::scramble(plain_image("E", {10}))), 0xFFFF);
    // Document 160 lists each medium separately, and image_N restarts at 1 on each.
    // host_.identifier uses the overall numbering, so the external image is identifier(2).
    const Json list = host_.document(160, {});
    EXPECT_EQ(list, Json::parse(R"({"kxsettings": {"internal": {"num_images": 1, "image_1": ")" + host_.identifier(1) +
                                R"("}, "external": {"num_images": 1, "image_1": ")" + host_.identifier(2) + R"("}}})"));

    struct Case {
        std::uint8_t variant;
        bool card;
        int internal_kb;
        int external_kb;
    };
    // The memory variant alone decides the internal size (1 gives 7103, 0 gives 3007). Without a
    // card, the external size reads 0.
    for (const Case& c : {Case{1, true, 7103, 65536}, Case{0, true, 3007, 65536}, Case{1, false, 7103, 0}}) {
        // Each case sets both fields, so a setting from the previous iteration cannot carry into
        // the next one through the shared device model.
        configure([&](DeviceModel& device) {
            device.memory_variant = c.variant;
            device.card_present = c.card;
        });
        EXPECT_EQ(host_.document(161, {}), Json::parse(R"({"kxsettings": {"memory_info": {"internal_memory_size": )" +
                                                       std::to_string(c.internal_kb) + R"(, "external_memory_size": )" +
                                                       std::to_string(c.external_kb) + "}}}"));
    }
    // An identifier that matches nothing is not an error: it gets a zero size and an empty
    // description.
    EXPECT_EQ(host_.document(162, text_bytes("img-NOTHERE")),
              Json::parse(R"({"kxsettings": {"image_information_block": {"image_size": 0, "image_description": ""}}})"));
}

TEST_F(ImageStore, UpdateReplacesWhatTheMediaHolds) {
    configure([](DeviceModel& device) {
        device.internal_images = {{"Old one", 100}, {"Old two", 100}};
        device.external_images = {{"Card", 100}};
    });
    const Bytes plain = plain_image("Replacement", {900});
    // A store with replace set clears what is on its medium before storing. Both configured
    // internal images go, and the card's image stays.
    host_.store(k_internal, image_maker::scramble(plain), true);
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Replacement", "Card"}));
    EXPECT_EQ(host_.read(start_address(1), plain.size()), as_stored(plain));

    // Size 0 and nothing sent: how a host formats internal memory.
    EXPECT_TRUE(host_.link({6, k_internal, 0, 0}).empty());
    // The open with size 0 followed by this close takes effect here: internal memory ends up empty
    // and 0x2C reports size 0.
    EXPECT_TRUE(host_.link({8}).empty());
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Card"}));
    EXPECT_EQ(host_.interface({0x2C}), Bytes({0, 0, 0, 0}));
    // A close with no open session has nothing to apply.
    EXPECT_TRUE(host_.link({8}).empty()) << "a close without a session changes nothing";
}

TEST_F(ImageStore, BlocksOutsideASessionOrOfTheWrongLengthAreRefused) {
    const Bytes scrambled = image_maker::scramble(plain_image("X", {100}));
    // Before any open, a data block and a finish are both answered 0x0000.
    EXPECT_EQ(host_.word(ImageHost::data_block(scrambled)), 0x0000);
    EXPECT_EQ(host_.word({14}), 0x0000);

    // The open's last byte is the declared size in kilobytes (ScriptedFailuresStoreNothing
    // computes it as whole KiB).
    EXPECT_TRUE(host_.link({9, k_internal, 0, 2}).empty());
    Bytes short_block = ImageHost::data_block(scrambled);
    // One byte short of the length the block declares.
    short_block.pop_back();
    EXPECT_EQ(host_.word(short_block), 0x0000);
    EXPECT_EQ(host_.word({51}), k_store_bad_block);
    // Once a block is refused, the session stays failed: even a well-formed block and the finish
    // get 0x0000, and nothing is stored.
    EXPECT_EQ(host_.word(ImageHost::data_block(scrambled)), 0x0000) << "the session stays refused";
    EXPECT_EQ(host_.word({14}), 0x0000);
    EXPECT_EQ(host_.word({27}), 0);
}

// A scripted failure, where it shows, and that nothing is stored.
TEST_F(ImageStore, ScriptedFailuresStoreNothing) {
    const Bytes scrambled = image_maker::scramble(plain_image("Never", {600}));
    const auto size = static_cast<std::uint32_t>(scrambled.size());
    // Rounds up to whole kilobytes: for example, a 1025-byte image declares 2.
    const auto honest_kb = static_cast<std::uint8_t>((size + 1023) / 1024);
    // Each case gives the expected replies in request order: the error word after the open, the
    // reply to the single block, the finish reply, and the error word at the end.
    struct Case {
        const char* name;
        std::function<void(DeviceModel&)> setup;
        std::uint8_t media;
        std::uint8_t declared_kb;
        std::uint16_t error_after_open;
        std::uint16_t block_word;
        std::uint16_t finish_word;
        std::uint16_t final_error;
    };
    // Capacities of size - 1 leave one byte too little. In "finish refused", the block is accepted
    // yet nothing is kept. "full at the block" declares only 1 KiB, so the open passes and the
    // block fails.
    const Case cases[] = {
        {"error after open", [](DeviceModel& d) { d.store_faults.open_error = 0x0033; }, k_internal, honest_kb,
         0x0033, 0x0000, 0x0000, 0x0033},
        {"finish refused", [](DeviceModel& d) { d.store_faults.finish_reply = 0x0002; }, k_internal, honest_kb, 0,
         0xFFFF, 0x0002, 0},
        {"internal memory full", [&](DeviceModel& d) { d.store_faults.internal_capacity = size - 1; }, k_internal,
         honest_kb, k_store_memory_full, 0x0000, 0x0000, k_store_memory_full},
        // The open understates the size; the bytes themselves do not fit.
        {"full at the block", [&](DeviceModel& d) { d.store_faults.internal_capacity = size - 1; }, k_internal, 1, 0,
         0x0000, 0x0000, k_store_memory_full},
        {"card full", [&](DeviceModel& d) { d.store_faults.external_capacity = size - 1; }, k_external, honest_kb,
         k_store_memory_full, 0x0000, 0x0000, k_store_memory_full},
        {"card absent", [](DeviceModel& d) { d.card_present = false; }, k_external, honest_kb, k_store_no_card,
         0x0000, 0x0000, k_store_no_card},
    };
    // "full at the block" relies on the image being over 1 KiB, so that its 1 KiB declaration
    // really understates it.
    ASSERT_GT(size, 1024u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](DeviceModel& device) {
            // Faults and the card reset before each case, because the device model persists across
            // iterations.
            device.store_faults = StoreFaults{};
            device.card_present = true;
            c.setup(device);
        });
        EXPECT_TRUE(host_.link({9, c.media, 0, c.declared_kb}).empty());
        EXPECT_EQ(host_.word({51}), c.error_after_open);
        EXPECT_EQ(host_.word(ImageHost::data_block(scrambled)), c.block_word);
        EXPECT_EQ(host_.word({14}), c.finish_word);
        EXPECT_EQ(host_.word({51}), c.final_error);
        // After every case, both media are empty: no failure path leaves an image behind.
        EXPECT_EQ(host_.word({27}) + host_.word({102}), 0);
    }
    // The last case leaves the card absent, so the format request 0x2A answers 0.
    EXPECT_EQ(host_.interface({0x2A}), Bytes{0}) << "no card to format";
}

TEST_F(ImageStore, AFullCardTakesImagesAgainOnceFormatted) {
    const Bytes scrambled = image_maker::scramble(plain_image("Fits", {100}));
    // Room for one image and the whole kilobytes the second one's open declares.
    const std::size_t declared = (scrambled.size() + 1023) / 1024 * 1024;
    configure([&](DeviceModel& device) {
        device.store_faults.external_capacity = static_cast<std::uint32_t>(scrambled.size() + declared);
    });
    ASSERT_EQ(host_.store(k_external, scrambled), 0xFFFF);
    ASSERT_EQ(host_.store(k_external, scrambled), 0xFFFF);
    EXPECT_TRUE(host_.link({9, k_external, 0, 1}).empty());
    EXPECT_EQ(host_.word({51}), k_store_memory_full);
    EXPECT_EQ(host_.word({14}), 0x0000);
    // Formatting the card answers 1 and empties it, as word 102 then shows.
    EXPECT_EQ(host_.interface({0x2A}), Bytes{1});
    EXPECT_EQ(host_.word({102}), 0);
    ASSERT_EQ(host_.store(k_external, scrambled), 0xFFFF);
    // With no internal images, the new card image is image 1 and starts at the external base.
    EXPECT_EQ(host_.identifier(1).size(), 12u);
    EXPECT_EQ(start_address(1), k_external_image_base);
}

// Two malformed interface reads are refused with a single 0x00, while the all-zero tail answers
// with no bytes at all, which is a different outcome from a refusal.
TEST_F(ImageStore, InterfaceReadsRefuseWhatTheyCannotCarry) {
    EXPECT_EQ(host_.interface({0x28, 0x10, 0, 0, 0, 0, 0, 0x10, 0x01}), Bytes{0x00});
    EXPECT_EQ(host_.interface({0x28, 0x10, 0, 0, 0}), Bytes{0x00});
    EXPECT_TRUE(host_.interface({0x28, 0x10, 0, 0, 0, 0, 0, 0, 0}).empty());
}

TEST_F(ImageStore, AResentDataBlockIsAnsweredAgainButStoredOnce) {
    const Bytes plain = plain_image("Once", {500});
    const Bytes scrambled = image_maker::scramble(plain);
    // The image goes in two blocks: the first is sent twice with the same block number, and the
    // second completes it.
    const std::size_t half = scrambled.size() / 2;
    EXPECT_TRUE(host_.link({9, k_internal, 0, 1}).empty());
    const Bytes first = ImageHost::data_block(std::span(scrambled).first(half));
    const std::uint16_t block = 700;
    for (int i = 0; i < 2; ++i) {
        // The second copy carries the resent type; each copy must still get its own data reply.
        peer_.send(k_ip, block, k_channel_link, first, i == 0 ? wire::k_type_data : wire::k_type_data_resent);
        std::optional<testing::Datagram> reply;
        // Skips replies of other types until a data reply arrives or the receive gives up.
        while ((reply = peer_.receive()) && reply->type() != wire::k_type_data) {
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload(), Bytes({0xFF, 0xFF, 0xEE}));
    }
    // If the first half had been stored twice, the image would be longer and the read-back below
    // would not match.
    EXPECT_EQ(host_.word(ImageHost::data_block(std::span(scrambled).subspan(half))), 0xFFFF);
    ASSERT_EQ(host_.word({14}), 0xFFFF);
    EXPECT_EQ(sim_.counters(id_).duplicates_answered, 1u);
    // Two bytes past the image read erased, which shows nothing was appended after the image.
    EXPECT_EQ(host_.read(start_address(1), plain.size() + 2), [&] {
        Bytes expected = as_stored(plain);
        expected.insert(expected.end(), {0xFF, 0xFF});
        return expected;
    }());
}

}  // namespace
}  // namespace kestrel::sim

namespace kestrel::sim {
namespace {

// One host stores at a time: another host's open, blocks and finish are
// refused with "in use" until the first host's session ends, or until that
// host has been silent for the store's abandonment time.
TEST_F(ImageStore, OneHostStoresAtATime) {
    // Abandonment after 300 ms; the 400 ms sleep below passes it.
    configure([](DeviceModel& device) { device.store_abandoned_after = std::chrono::milliseconds(300); });
    testing::UdpPeer other_peer;
    ImageHost other{other_peer, k_ip};
    const Bytes first = image_maker::scramble(plain_image("First host", {2000}));
    const Bytes second = image_maker::scramble(plain_image("Second host", {2000}, 9));

    // Declares 3 KiB and sends the first 1000 bytes, so the session is open and active when the
    // other host arrives.
    EXPECT_TRUE(host_.link({9, k_internal, 0, 3}).empty());
    EXPECT_EQ(host_.word(ImageHost::data_block(std::span(first).first(1000))), 0xFFFF);
    EXPECT_TRUE(other.link({9, k_internal, 0, 3}).empty());
    EXPECT_EQ(other.word({51}), k_store_in_use);
    EXPECT_EQ(other.word(ImageHost::data_block(std::span(second).first(1000))), 0x0000);
    EXPECT_EQ(other.word({14}), 0x0000);
    // Only the session's owner can close it; the first host's blocks below still land.
    EXPECT_TRUE(other.link({8}).empty()) << "another host's close leaves the session alone";
    EXPECT_EQ(host_.word({51}), 0) << "the first host hears nothing of the refusals";
    EXPECT_EQ(host_.word(ImageHost::data_block(std::span(first).subspan(1000))), 0xFFFF);
    EXPECT_EQ(host_.word({14}), 0xFFFF);

    // A host that opens and vanishes holds the store only until it counts as abandoned.
    EXPECT_TRUE(host_.link({9, k_internal, 0, 3}).empty());
    // Refused while host_'s newer session is still within its 300 ms.
    EXPECT_TRUE(other.link({9, k_internal, 0, 3}).empty());
    EXPECT_EQ(other.word({51}), k_store_in_use);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(other.store(k_internal, second), 0xFFFF);
    // The other host took over the store, so host_'s finish on its old session is refused.
    EXPECT_EQ(host_.word({14}), 0x0000) << "the abandoned session is gone";
    // Only the two completed images exist; the abandoned session stored nothing.
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"First host", "Second host"}));
}

// Each block's CRC is checked before the image is kept, on finish and on close.
TEST_F(ImageStore, ABlockWhoseCrcDoesNotMatchIsNotStored) {
    Bytes plain = plain_image("Damaged in transit", {3000, 500});
    // One byte is flipped after the image is built, so the CRC it carries no longer matches its
    // data.
    plain.at(2500) ^= 0x10;
    const Bytes scrambled = image_maker::scramble(plain);
    // The store answers 0x0000 and the error word reads k_store_bad_crc; a replace store fails the
    // same way.
    EXPECT_EQ(host_.store(k_internal, scrambled), 0x0000);
    EXPECT_EQ(host_.word({51}), k_store_bad_crc);
    host_.store(k_internal, scrambled, /*replace=*/true);
    EXPECT_EQ(host_.word({51}), k_store_bad_crc);
    EXPECT_EQ(host_.word({27}), 0);

    Bytes cut = plain_image("Cut short", {3000, 500});
    // Cutting 256 bytes leaves the last block declaring more data than is there; that block is
    // refused and nothing is kept.
    cut.resize(cut.size() - 256);
    EXPECT_EQ(host_.store(k_internal, image_maker::scramble(cut)), 0x0000) << "the last block runs past the data";
    EXPECT_EQ(host_.word({27}), 0);
}

}  // namespace
}  // namespace kestrel::sim
