// SPDX-License-Identifier: MIT
// Storing, describing, comparing, replacing and erasing images on simulated
// programmers through the exports, with image files the image maker writes.
// Runs inside the test network namespace (programmers on 127.0.0.x).
#include <algorithm>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/damaged_images.h"
#include "common/temp_dir.h"
#include "image_maker.h"
#include "image_store.h"
#include "simulator.h"

namespace {

using kestrel::image_maker::ImageSpec;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::RequestRecord;
using kestrel::sim::Simulator;
using kestrel::sim::StoredImage;

// Channel on which link_requests picks out the library's requests to the programmer; the first
// byte of each request there is the command code it matches on.
constexpr std::uint8_t k_link_channel = 24;
// Model codes given to programmer(); the tests show k_current programmers accepting replace and
// erase, and k_legacy ones refusing both with -10.
constexpr int k_current = 13;
constexpr int k_legacy = 1;

ProgrammerConfig programmer(int model, int internal = 0, int external = 0) {
    ProgrammerConfig config;
    config.ip = "127.0.0.2";
    config.identity.name = "Store";
    config.identity.model_code = model;
    for (int i = 1; i <= internal; ++i) config.device.internal_images.push_back(StoredImage{"internal " + std::to_string(i)});
    for (int i = 1; i <= external; ++i) config.device.external_images.push_back(StoredImage{"card " + std::to_string(i)});
    return config;
}

// Each block is seeded with seed plus its index. Two specs with equal sizes but different seeds
// (the "Beta" twin uses 99) therefore differ in data. An empty size list adds no pattern blocks.
ImageSpec spec_with(const std::string& description, std::vector<std::size_t> block_sizes, std::uint32_t seed = 7) {
    ImageSpec spec;
    spec.description = description;
    for (std::size_t i = 0; i < block_sizes.size(); ++i)
        spec.blocks.push_back(kestrel::image_maker::pattern(block_sizes[i], seed + static_cast<std::uint32_t>(i)));
    return spec;
}

// The file of an image whose unscrambled byte `at` differs from what `spec` makes.
bool write_with_changed_byte(const std::string& path, const ImageSpec& spec, std::size_t at) {
    // Rebuilds the unscrambled image from the spec, so every call differs from the spec's own file
    // in exactly one byte.
    std::vector<std::uint8_t> image = kestrel::image_maker::build_image(spec);
    // Flips only the lowest bit; .at throws std::out_of_range for an offset past the end instead
    // of writing outside the buffer.
    image.at(at) ^= 0x01;
    return kestrel::image_maker::write_file(
        path, kestrel::image_maker::file_text(kestrel::image_maker::scramble(image)));
}

class ImageStoreSession : public ::testing::Test {
protected:
    // The third argument 1 overwrites any existing value, so each test gets a registry file in its
    // own temporary directory.
    void SetUp() override { setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1); }
    // Dropping every connection lets the next test's first connect get handle 1 again, which
    // connect expects.
    void TearDown() override { disconnectFromAllKestrels(); }

    // Remembers the simulator id in id_, which link_requests, last_run and the tests' sim_ calls
    // use. Only the programmer connected last is tracked.
    int connect(const ProgrammerConfig& config) {
        id_ = sim_.add_programmer(config);
        const int handle = connectToKestrel(config.ip.c_str());
        EXPECT_EQ(handle, 1);
        return handle;
    }
    // Returns the path even when writing failed; EXPECT_TRUE records the failure but does not stop
    // the test.
    std::string image_file(const std::string& name, const ImageSpec& spec) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(kestrel::image_maker::write_image_file(path, spec));
        return path;
    }
    // Empty requests are skipped so bytes[0] is never read past the end. Matches keep the
    // simulator's recorded order, which DataGoesInBlocks relies on when it lists block sizes.
    std::vector<RequestRecord> link_requests(std::uint8_t code) const {
        std::vector<RequestRecord> found;
        for (const RequestRecord& record : sim_.executed_requests(id_))
            if (record.channel == k_link_channel && !record.bytes.empty() && record.bytes[0] == code)
                found.push_back(record);
        return found;
    }

    // The description of the image the programmer ran last.
    std::string last_run() {
        std::string description;
        // The description is copied out inside the callback; the state reference is not kept
        // beyond it.
        sim_.with_state(id_, [&](kestrel::sim::ProgrammerState& state) {
            description = state.device.current_run.description;
        });
        return description;
    }
    void await_run_end(int h) {
        // Polls until the status reads 1. ASSERT_LT returns only from this helper, so after 1000
        // polls the test is marked failed but the caller goes on.
        for (int polls = 0; checkKestrelExecutionStatus(h) != 1; ++polls) ASSERT_LT(polls, 1000);
    }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
    int id_ = 0;
};

TEST_F(ImageStoreSession, StoredImageIsDescribedAndComparesEqual) {
    // Two preloaded internal images mean the stored one becomes number 3.
    const int h = connect(programmer(k_current, 2));
    const ImageSpec spec = spec_with("Motor controller 2.1", {4096, 700, 3000});
    const std::string file = image_file("motor.img", spec);

    // Arguments are media 1 (internal) and replace 0; the return value is the new image's number,
    // and 0 means failure.
    EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 3);
    EXPECT_EQ(countKestrelImages(h), 3);
    EXPECT_STREQ(getImageDescription(h, 3), "Motor controller 2.1");
    // Compare returns nonzero for a match even though the simulator altered each block's byte 24
    // after storing.
    EXPECT_TRUE(compareImageInKestrelWithFile(h, file.c_str(), 3))
        << "the programmer changed each block's byte 24 after storing; compare ignores it";
    EXPECT_FALSE(compareImageInKestrelWithFile(h, file.c_str(), 2)) << "another image";
    EXPECT_TRUE(startImageExecution(h, 3));
}

TEST_F(ImageStoreSession, CompareSeesEveryChangedByteExceptByte24OfABlock) {
    const int h = connect(programmer(k_current));
    // The last block is shorter than one read of 1024 bytes.
    const ImageSpec spec = spec_with("Compare me", {2500, 100});
    ASSERT_EQ(addKestrelImage(h, 1, 0, image_file("stored.img", spec).c_str()), 1);
    // Building the same image locally yields the block start offsets, so each case can aim at a
    // byte relative to a block.
    const std::vector<std::uint8_t> image = kestrel::image_maker::build_image(spec);
    const std::vector<std::size_t> blocks = kestrel::image_maker::block_offsets(image);
    ASSERT_EQ(blocks.size(), 3u);

    struct Case {
        const char* what;
        std::size_t at;
        bool equal;
    };
    // Only byte 24 of a block may change and still compare equal. The case at offset 25 of the
    // short block shows that the ignored byte is exactly one, not the tail of the block.
    const Case cases[] = {
        {"the description", 1030, false},
        {"data of the first algorithm block", blocks[1] + 600, false},
        {"the last byte of the short block", image.size() - 1, false},
        {"the header block's byte 24", blocks[0] + 24, true},
        {"a long block's byte 24", blocks[1] + 24, true},
        {"the short block's byte 24", blocks[2] + 24, true},
        {"the byte after the short block's byte 24", blocks[2] + 25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is rewritten for every case, and each write starts again from the spec, so
        // only the case's own byte differs.
        const std::string changed = dir_.file("changed.img");
        ASSERT_TRUE(write_with_changed_byte(changed, spec, c.at));
        EXPECT_EQ(compareImageInKestrelWithFile(h, changed.c_str(), 1) != 0, c.equal);
    }
}

TEST_F(ImageStoreSession, AStartRunsTheImageItsNumberNamesAndSelectsItsMedia) {
    const int h = connect(programmer(k_current, 2, 2));
    struct Case {
        const char* start;
        bool legacy;
        int number;
        const char* runs;
    };
    // startImageExecution numbers across both media: 1–2 are internal and 3–4 are the card, so 4
    // runs "card 2". START_execute_all_commands numbers within the media the previous start
    // selected. The case order therefore matters: 1 after "card 2" runs "card 1".
    const Case cases[] = {
        {"the card's second image across both media", false, 4, "card 2"},
        {"then, with the card selected, its first", true, 1, "card 1"},
        {"an internal image across both media", false, 2, "internal 2"},
        {"then, with internal memory selected, its first", true, 1, "internal 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_TRUE(c.legacy ? START_execute_all_commands(h, c.number) : startImageExecution(h, c.number));
        EXPECT_EQ(last_run(), c.runs);
        // Each run must end before the next start.
        await_run_end(h);
    }
}

TEST_F(ImageStoreSession, ExternalImagesAreNumberedAfterTheInternalOnes) {
    const int h = connect(programmer(k_current, 2, 1));
    const std::string file = image_file("card.img", spec_with("On the card", {2048}));

    // Media 2 is the card. With 2 internal images and 1 card image, the new image is the card's
    // second, numbered 2 + 2 = 4 overall.
    EXPECT_EQ(addKestrelImage(h, 2, 0, file.c_str()), 3 + 1) << "2 internal, then the card's 2nd image";
    EXPECT_STREQ(getImageDescription(h, 4), "On the card");
    EXPECT_TRUE(compareImageInKestrelWithFile(h, file.c_str(), 4));
    // Validation left the card selected: the older exports count and number within it.
    EXPECT_EQ(count_kestrelarcion_images(h), 2);
    EXPECT_STREQ(get_image_description(h, 2), "On the card");
    EXPECT_TRUE(compare_image_with_file(h, file.c_str(), 2));
    EXPECT_FALSE(compare_image_with_file(h, file.c_str(), 1));

    // This export takes no handle; it selects the card for add_image_to_kestrel. The card then
    // holds 3 images, and the total is 2 + 3 = 5.
    set_kestrelarcion_media_type(2);
    const std::string second = image_file("card2.img", spec_with("Second on the card", {512}));
    EXPECT_EQ(add_image_to_kestrel(h, second.c_str()), 3) << "the older export counts within the card";
    EXPECT_EQ(countKestrelImages(h), 5);
}

// A total with either count lost is no count: the failure value, with the lost
// contact recorded, never the part that did arrive.
TEST_F(ImageStoreSession, CountWithALostPartFailsWithLostContact) {
    // Each lost command gets its own address and a fresh programmer and connection, so one
    // iteration's silenced handler cannot affect the other; the fixture's id_ is not used here.
    const std::pair<std::uint8_t, const char*> lost_counts[] = {{27, "127.0.0.2"}, {102, "127.0.0.3"}};
    for (const auto& [lost_count, address] : lost_counts) {
        SCOPED_TRACE("no answer to command " + std::to_string(lost_count));
        ProgrammerConfig config = programmer(k_current, 2, 1);
        config.ip = address;
        const int id = sim_.add_programmer(config);
        const int h = connectToKestrel(address);
        ASSERT_NE(h, 0);
        // 2 internal + 1 card; this shows the count works before the handler is replaced.
        ASSERT_EQ(countKestrelImages(h), 3);
        // Returning Reply::none leaves only that command unanswered, while the other count is
        // still answered.
        sim_.set_handler(id, k_link_channel, lost_count,
                         [](kestrel::sim::ProgrammerState&, const kestrel::sim::Request&) {
                             return kestrel::sim::Reply::none();
                         });
        EXPECT_EQ(countKestrelImages(h), 0);
        EXPECT_EQ(getErrorCode(h, 1), -9);
    }
}

TEST_F(ImageStoreSession, DataGoesInBlocksOf1024Bytes) {
    const int h = connect(programmer(k_current));
    // 100 data lines of 16 bytes: one block of 1024 and one of 576.
    ImageSpec spec = spec_with("Hundred lines", {});
    std::vector<std::uint8_t> image = kestrel::image_maker::build_image(spec);
    ASSERT_LE(image.size(), 1600u);
    image.resize(1600, 0xFF);
    // One block spanning all of it, so the image stays well-formed.
    kestrel::image_maker::seal_block(image, 0, image.size(), spec.base_address);
    const std::string file = dir_.file("hundred.img");
    ASSERT_TRUE(kestrel::image_maker::write_file(
        file, kestrel::image_maker::file_text(kestrel::image_maker::scramble(image))));
    // Counters are cleared so link_requests sees only the add's requests.
    sim_.reset_counters(id_);

    ASSERT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 1);
    std::vector<std::size_t> sizes;
    // Three bytes of each block request are not data, the first being the command code; 1600 bytes
    // split into 1024 + 576.
    for (const RequestRecord& block : link_requests(7)) sizes.push_back(block.bytes.size() - 3);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 576}));
    EXPECT_TRUE(compareImageInKestrelWithFile(h, file.c_str(), 1));
}

TEST_F(ImageStoreSession, ADamagedDataLineFailsTheAddBeforeTheStoreIsOpened) {
    const int h = connect(programmer(k_current));
    std::string text = kestrel::image_maker::file_text(
        kestrel::image_maker::scramble(kestrel::image_maker::build_image(spec_with("Damaged", {2048}))));
    // A space inside the 32 characters of the fourth data line.
    std::size_t at = 0;
    // Each pass moves `at` just past the next newline, so five passes leave it at the start of the
    // sixth line of text.
    for (int line = 0; line < 5; ++line) at = text.find('\n', at) + 1;
    // Offset 10 falls inside that line's 32 characters.
    text[at + 10] = ' ';
    const std::string file = dir_.file("damaged.img");
    ASSERT_TRUE(kestrel::image_maker::write_file(file, text));
    sim_.reset_counters(id_);

    EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 0);
    EXPECT_EQ(getErrorCode(h, 1), -6);
    // Command 9 is the store open the message names. A line that cannot be read fails the add
    // before it, and no image is left behind.
    EXPECT_TRUE(link_requests(9).empty()) << "nothing was opened for a file that cannot be sent whole";
    EXPECT_EQ(countKestrelImages(h), 0);
}

// Every damaged file is refused, added plainly or replacing an image of the
// same description; the library refuses what it can see before touching the
// programmer, and the programmer's block check refuses the rest.
TEST_F(ImageStoreSession, DamagedFilesLeaveEveryStoredImageAsItWas) {
    const int h = connect(programmer(k_current));
    const ImageSpec pump = spec_with("Pump 4", {3000, 2000, 1200});
    const std::string pump_file = image_file("pump.img", pump);
    const std::string valve_file = image_file("valve.img", spec_with("Valve 2", {1500}, 21));
    ASSERT_EQ(addKestrelImage(h, 1, 0, pump_file.c_str()), 1);
    ASSERT_EQ(addKestrelImage(h, 1, 0, valve_file.c_str()), 2);
    // Checks that both stored images are still present, numbered 1 and 2, and byte-equal to their
    // files.
    const auto unchanged = [&] {
        EXPECT_EQ(countKestrelImages(h), 2);
        EXPECT_TRUE(compareImageInKestrelWithFile(h, pump_file.c_str(), 1));
        EXPECT_TRUE(compareImageInKestrelWithFile(h, valve_file.c_str(), 2));
    };
    const std::string file = dir_.file("damaged.img");

    // Each damaged copy is tried as a plain add and as a replace, and both must fail with the
    // case's own code. The counters are cleared per case so the request checks below see only this
    // case.
    for (const auto& c : kestrel::testing::damaged_images(pump)) {
        if (c.reaches_programmer) continue;  // same description: only a replace would reach the programmer
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kestrel::image_maker::write_file(file, c.text));
        sim_.reset_counters(id_);
        for (int replace : {0, 1}) {
            EXPECT_EQ(addKestrelImage(h, 1, replace, file.c_str()), 0);
            EXPECT_EQ(getErrorCode(h, 1), c.code);
        }
        // The older update empties the media as its store opens: it must not open either.
        EXPECT_FALSE(update_image_with_file(h, file.c_str()));
        EXPECT_EQ(getErrorCode(h, 1), c.code);
        EXPECT_TRUE(link_requests(135).empty() && link_requests(9).empty() && link_requests(6).empty())
            << "nothing erased, no store opened";
    }
    unchanged();

    // A file the library cannot judge reaches the programmer, whose block
    // check refuses it at the finish: nothing is stored.
    for (const auto& c : kestrel::testing::damaged_images(spec_with("Gauge 9", {3000, 2000, 1200}))) {
        if (!c.reaches_programmer) continue;
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kestrel::image_maker::write_file(file, c.text));
        for (int replace : {0, 1}) {
            EXPECT_EQ(addKestrelImage(h, 1, replace, file.c_str()), 0);
            EXPECT_EQ(getErrorCode(h, 1), c.code);
            // The programmer's own record shows that the finishing block check refused the image.
            sim_.with_state(id_, [](kestrel::sim::ProgrammerState& state) {
                EXPECT_EQ(state.device.last_error_code, kestrel::sim::k_store_bad_crc);
            });
        }
    }
    unchanged();

    // Replacing "Pump 4" with a copy the programmer refuses: the old image
    // was erased first, and the error says so.
    for (const auto& c : kestrel::testing::damaged_images(pump)) {
        if (!c.reaches_programmer) continue;
        ASSERT_TRUE(kestrel::image_maker::write_file(file, c.text));
        EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 0);
        EXPECT_EQ(getErrorCode(h, 1), -11);
        EXPECT_EQ(addKestrelImage(h, 1, 1, file.c_str()), 0);
        EXPECT_EQ(getErrorCode(h, 1), -33);
        EXPECT_STREQ(getDescriptionOfErrorCode(h, -33),
                     "Error adding image to Kestrel; the image of the same description had already been removed");
    }
    // Only "Valve 2" remains, and the programmer has renumbered it to 1.
    EXPECT_EQ(countKestrelImages(h), 1);
    EXPECT_TRUE(compareImageInKestrelWithFile(h, valve_file.c_str(), 1));
}

// The programmer falls silent after the third data block, as one that lost
// its power would: the add ends with the lost contact as soon as the link
// gives up, without waiting out the store's further exchanges.
TEST_F(ImageStoreSession, AProgrammerFallingSilentMidAddLosesContact) {
    const int h = connect(programmer(k_current));
    const std::string file = image_file("long.img", spec_with("Silenced", {8000}));
    // Counts the data-block requests (code 7) the handler saw; it is captured by reference so the
    // test can read it afterwards.
    int blocks = 0;
    sim_.set_handler(id_, k_link_channel, 7, [&blocks](kestrel::sim::ProgrammerState& state,
                                                        const kestrel::sim::Request& request) {
        // The first two blocks are stored as usual. The third sets the silent flag and gets no
        // reply, so every later request also goes unanswered.
        if (++blocks < 3) return kestrel::sim::image_data_block(state, request);
        state.faults.silent = true;
        return kestrel::sim::Reply::none();
    });
    sim_.reset_counters(id_);

    EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 0);
    EXPECT_EQ(getErrorCode(h, 1), -9);
    EXPECT_EQ(blocks, 3) << "no block after the one that went unanswered";
    // The programmer answers again from here, yet the count still fails: the library keeps the
    // link failed.
    sim_.clear_faults(id_);
    EXPECT_EQ(countKestrelImages(h), 0) << "the link stays failed until the connection is made again";
}

TEST_F(ImageStoreSession, SameDescriptionIsRefusedOrReplaced) {
    const int h = connect(programmer(k_current));
    const std::string first = image_file("a.img", spec_with("Alpha", {1000}));
    // Same description as the image stored from b.img but other data (seed 99), so it duplicates
    // by description alone.
    const std::string twin = image_file("a2.img", spec_with("Beta", {1000}, 99));
    const std::string beta = image_file("b.img", spec_with("Beta", {3000}));
    const std::string gamma = image_file("c.img", spec_with("Gamma", {100}));
    ASSERT_EQ(addKestrelImage(h, 1, 0, first.c_str()), 1);
    ASSERT_EQ(addKestrelImage(h, 1, 0, beta.c_str()), 2);
    ASSERT_EQ(addKestrelImage(h, 1, 0, gamma.c_str()), 3);

    EXPECT_EQ(addKestrelImage(h, 1, 0, twin.c_str()), 0);
    EXPECT_EQ(getErrorCode(h, 1), -11);
    EXPECT_STREQ(getDescriptionOfErrorCode(h, -11),
                 "Image with the same description already exists in the specified Kestrel");

    sim_.reset_counters(id_);
    // Replace sends one erase (135) naming image 2. The later images move down, so "Gamma" becomes
    // 2 and the new image is appended as 3.
    EXPECT_EQ(addKestrelImage(h, 1, 1, twin.c_str()), 3) << "image 2 erased, the new one stored last";
    const auto erased = link_requests(135);
    ASSERT_EQ(erased.size(), 1u);
    EXPECT_EQ(erased[0].bytes, (std::vector<std::uint8_t>{135, 2}));
    EXPECT_STREQ(getImageDescription(h, 2), "Gamma");
    EXPECT_TRUE(compareImageInKestrelWithFile(h, twin.c_str(), 3));
    // Shows that image 3 holds the twin's data, not the erased "Beta".
    EXPECT_FALSE(compareImageInKestrelWithFile(h, beta.c_str(), 3));
}

TEST_F(ImageStoreSession, DescriptionsBeyondAsciiAreFoundAsDuplicates) {
    const int h = connect(programmer(k_current));
    // One byte per character, as image creation tools store them.
    const std::string file = image_file("umlaut.img", spec_with("Pumpe Gr\xF6\xDF" "e 3", {700}));
    ASSERT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 1);
    EXPECT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 0);
    EXPECT_EQ(getErrorCode(h, 1), -11);
}

TEST_F(ImageStoreSession, EraseRemovesExactlyThatImage) {
    const int h = connect(programmer(k_current));
    const char* names[] = {"One", "Two", "Three"};
    // Each name serves as both file name and description; ASSERT_GT checks only that the add
    // returned a number.
    for (const char* name : names) ASSERT_GT(addKestrelImage(h, 1, 0, image_file(std::string(name) + ".img", spec_with(name, {600})).c_str()), 0);

    EXPECT_TRUE(eraseKestrelImage(h, 2));
    EXPECT_EQ(countKestrelImages(h), 2);
    EXPECT_STREQ(getImageDescription(h, 1), "One");
    EXPECT_STREQ(getImageDescription(h, 2), "Three") << "the programmer renumbered";
    // Two images remain, so number 3 is out of range and the code is -20.
    EXPECT_FALSE(eraseKestrelImage(h, 3));
    EXPECT_EQ(getErrorCode(h, 1), -20);
}

TEST_F(ImageStoreSession, FormatAndEraseAllEmptyTheChosenMedia) {
    const int h = connect(programmer(k_current, 2, 3));
    // Media 2 is the card; formatting it leaves the 2 internal images.
    EXPECT_TRUE(formatKestrelMemorySpace(h, 2));
    EXPECT_EQ(countKestrelImages(h), 2) << "the internal images stay";
    // Selects internal memory for the older erase-all, which takes no media argument.
    set_kestrelarcion_media_type(1);
    EXPECT_TRUE(erase_all_kestrel_images(h));
    EXPECT_EQ(countKestrelImages(h), 0);
}

TEST_F(ImageStoreSession, UpdateRewritesTheSelectedMedia) {
    // An older programmer with one internal image that the update replaces.
    const int h = connect(programmer(k_legacy, 1));
    const ImageSpec spec = spec_with("Updated", {5000});
    const std::string file = image_file("update.img", spec);
    // Rounds up to whole 1024-byte blocks; for example, a 5000-byte image gives (5000 + 1023) /
    // 1024 = 5.
    const std::size_t blocks = (kestrel::image_maker::build_image(spec).size() + 1023) / 1024;
    sim_.reset_counters(id_);
    EXPECT_TRUE(update_image_with_file(h, file.c_str()));
    // Exactly one request 6 and one request 8, with one data block (7) per rounded-up kilobyte in
    // between.
    EXPECT_EQ(link_requests(6).size(), 1u);
    EXPECT_EQ(link_requests(7).size(), blocks);
    EXPECT_EQ(link_requests(8).size(), 1u);
    EXPECT_EQ(count_kestrelarcion_images(h), 1);
    EXPECT_STREQ(get_image_description(h, 1), "Updated");
    EXPECT_TRUE(compare_image_with_file(h, file.c_str(), 1));
    // A missing file makes the update return false.
    EXPECT_FALSE(update_image_with_file(h, dir_.file("missing.img").c_str()));
}

TEST_F(ImageStoreSession, UpdateOnACurrentProgrammerAccountsFromItsDocuments) {
    // Two stored images, hence the two image information requests checked below.
    const int h = connect(programmer(k_current, 2));
    const std::string file = image_file("update.img", spec_with("Updated", {5000}));
    sim_.reset_counters(id_);
    EXPECT_TRUE(update_image_with_file(h, file.c_str()));
    EXPECT_EQ(link_requests(161).size(), 1u) << "memory information";
    EXPECT_EQ(link_requests(160).size(), 1u) << "image list";
    EXPECT_EQ(link_requests(162).size(), 2u) << "one image information document per stored image";
    // After the update only the new image remains, numbered 1.
    EXPECT_EQ(countKestrelImages(h), 1) << "the older store replaces what the media held";
    EXPECT_STREQ(getImageDescription(h, 1), "Updated");
}

TEST_F(ImageStoreSession, ExportsThatValidateANumberSayWhenTheLinkFailed) {
    const int h = connect(programmer(k_current, 2));
    const std::string file = image_file("any.img", spec_with("Any", {100}));
    kestrel::sim::Faults silent;
    silent.silent = true;
    // The programmer is silent from the start, so no export here gets an answer.
    sim_.set_faults(id_, silent);
    // The first call waits out its time-out; the link stays failed for the others.
    EXPECT_STREQ(getImageDescription(h, 1), "");
    EXPECT_EQ(getErrorCode(h, 1), -9);
    EXPECT_STREQ(get_image_description(h, 1), "");
    EXPECT_EQ(getErrorCode(h, 1), -9);
    EXPECT_FALSE(startImageExecution(h, 1));
    EXPECT_EQ(getErrorCode(h, 1), -9);
    EXPECT_FALSE(compareImageInKestrelWithFile(h, file.c_str(), 1));
    EXPECT_EQ(getErrorCode(h, 1), -9);
    EXPECT_FALSE(eraseKestrelImage(h, 1));
    EXPECT_EQ(getErrorCode(h, 1), -9);
}

TEST_F(ImageStoreSession, LegacyProgrammersRefuseWhatTheyCannotDo) {
    const int h = connect(programmer(k_legacy));
    const std::string file = image_file("legacy.img", spec_with("Legacy", {800}));
    ASSERT_EQ(addKestrelImage(h, 1, 0, file.c_str()), 1);
    // Adding and comparing work on an older programmer; only the replace and the erase below are
    // refused.
    EXPECT_TRUE(compareImageInKestrelWithFile(h, file.c_str(), 1));
    EXPECT_EQ(addKestrelImage(h, 1, 1, file.c_str()), 0) << "no replace on an older programmer";
    EXPECT_EQ(getErrorCode(h, 1), -10);
    EXPECT_FALSE(eraseKestrelImage(h, 1));
    EXPECT_EQ(getErrorCode(h, 1), -10);
}

TEST_F(ImageStoreSession, FileProblemsHaveTheirOwnCodes) {
    const int h = connect(programmer(k_current));
    // An empty description makes the file refused with -8.
    ImageSpec nameless = spec_with("", {100});
    struct Case {
        const char* what;
        std::string file;
        int code;
    };
    const Case cases[] = {
        {"missing file", dir_.file("missing.img"), -4},
        {"no description", image_file("nameless.img", nameless), -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(addKestrelImage(h, 1, 0, c.file.c_str()), 0);
        EXPECT_EQ(getErrorCode(h, 1), c.code);
    }
    // Compare also returns false when the file is missing.
    EXPECT_FALSE(compareImageInKestrelWithFile(h, dir_.file("missing.img").c_str(), 1));
}

TEST_F(ImageStoreSession, ProgrammerSideFailuresHaveTheirOwnCodes) {
    const std::string file = image_file("fault.img", spec_with("Faulty", {3000}));
    struct Case {
        const char* what;
        ProgrammerConfig config;
        int media;
        int code;
    };
    ProgrammerConfig open_error = programmer(k_current);
    open_error.device.store_faults.open_error = 0x0042;
    ProgrammerConfig finish_refused = programmer(k_current);
    // Any finish reply other than 0xFFFF counts as a refused store (-13).
    finish_refused.device.store_faults.finish_reply = 0x0000;
    ProgrammerConfig no_card = programmer(k_current);
    no_card.device.card_present = false;
    ProgrammerConfig legacy_full = programmer(k_legacy);
    // This one stored image leaves too little room for the 3000-byte image, so the older
    // programmer refuses with -7.
    legacy_full.device.internal_images.push_back(StoredImage{"nearly everything", 7100u * 1024});
    const Case cases[] = {
        {"an error after the open", open_error, 1, -13},
        {"a finish that is not 0xFFFF", finish_refused, 1, -13},
        {"no card", no_card, 2, -26},
        {"an older programmer without room", legacy_full, 1, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator sim;
        ProgrammerConfig config = c.config;
        config.ip = "127.0.0.3";
        sim.add_programmer(config);
        const int h = connectToKestrel("127.0.0.3");
        ASSERT_GT(h, 0);
        EXPECT_EQ(addKestrelImage(h, c.media, 0, file.c_str()), 0);
        EXPECT_EQ(getErrorCode(h, 1), c.code);
        disconnectFromAllKestrels();
    }
}

TEST_F(ImageStoreSession, FormattingAnAbsentCardFails) {
    ProgrammerConfig config = programmer(k_current, 1);
    config.device.card_present = false;
    const int h = connect(config);
    EXPECT_FALSE(formatKestrelMemorySpace(h, 2));
    EXPECT_EQ(getErrorCode(h, 1), -26);
    EXPECT_EQ(countKestrelImages(h), 1);
}

TEST_F(ImageStoreSession, EncryptedImagesWaitForTheirKey) {
    // A container in the encrypted layout, carrying a key file id but no key. The expected codes
    // differ by model: -28 for a current programmer and -10 for an older one.
    const std::string container = dir_.file("sealed.esap");
    std::ofstream(container) << R"({"kxsettings": {"file_info": {"encryptedfile_type": "ESAP"},)"
                             << R"( "content_info": {"content_summary": ")"
                             << "eyJreHNldHRpbmdzIjp7ImltYWdlX3N1bW1hcnkiOnsiaW1hZ2Vfc2l6ZSI6NDA5NiwiaW1hZ2VfZGVzY3JpcHRpb24iOiJTZWFsZWQgcHVtcCJ9fX0="
                             << R"("}, "encryption_info": {"kxkeyfile_uniqueid": "kxi-0001"}}})";
    for (const auto& [model, code] : {std::pair{k_current, -28}, std::pair{k_legacy, -10}}) {
        SCOPED_TRACE(model);
        Simulator sim;
        ProgrammerConfig config = programmer(model);
        config.ip = "127.0.0.3";
        const int id = sim.add_programmer(config);
        const int h = connectToKestrel("127.0.0.3");
        ASSERT_GT(h, 0);
        EXPECT_EQ(addKestrelImage(h, 1, 0, container.c_str()), 0);
        EXPECT_EQ(getErrorCode(h, 1), code);
        // Both refusals come before command 9, so no store was opened.
        EXPECT_EQ(sim.count_executed(id, k_link_channel, 9), 0u) << "the store was never opened";
        disconnectFromAllKestrels();
    }
}
}  // namespace
