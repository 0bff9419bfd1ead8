// SPDX-License-Identifier: MIT
// The logic image is cut out of the firmware file's records, and without
// the device sequences the logic update stops at its first step with that
// step's own text, before anything is sent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/program_logic.h"
#include "firmware/update_progress.h"
#include "transport/transports.h"

namespace {

using namespace kestrel::firmware;

TEST(ProgramLogic, LogicImageTakesOnlyTheBytesInsideItsWindow) {
    const LogicImageLayout layout{0x1000, 16};
    const std::vector<DataRecord> records = {
        {0x0FFC, {1, 2, 3, 4, 5, 6}},  // straddles the start: its last two bytes count
        {0x1008, {9, 9}},
        {0x100F, {7, 8, 8}},  // straddles the end: only its first byte counts
        {0x2000, {4}},
    };
    const LogicImage image = extract_logic_image(records, layout);
    const std::vector<std::uint8_t> expected = {5, 6, 0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(image.bytes, expected);
    EXPECT_TRUE(image.present);
    EXPECT_FALSE(extract_logic_image({{{0x2000, {4}}}}, layout).present) << "no record inside: no image";
}

TEST(ProgramLogic, EachLogicTypeEndsWithItsOwnTextAndNothingSent) {
    struct Case {
        int logic_type;
        std::vector<std::string> texts;
    };
    const std::string start = "Updating Wayfinder QX Logic, please wait ...";
    const std::vector<Case> cases = {
        {0, {start, "Failed initializing logic"}},
        {1, {start, "Failed initializing logic"}},
        {2, {start, "Failed initializing logic"}},
        {3, {start, "Error: Unknown Logic Type"}},
        {-1, {start, "Error: Unknown Logic Type"}},
    };
    std::vector<std::string> texts;
    ProgressChannel channel;
    channel.set_sink([&](std::string_view text) { texts.emplace_back(text); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logic_type);
        texts.clear();
        kestrel::transport::Transports transports;
        kestrel::link::Link link(transports);
        UpdateProgress progress(channel);
        EXPECT_FALSE(program_logic(link, c.logic_type, {{{0x1000000, {1, 2, 3}}}}, progress));
        EXPECT_EQ(texts, c.texts);
    }
}

}  // namespace
