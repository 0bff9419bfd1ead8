// SPDX-License-Identifier: MIT
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"

namespace {

TEST(Version, AnswersBeforeAnyOtherCall) {
    EXPECT_STREQ(version(), "8.20.00.00");
    EXPECT_EQ(getErrorCode(0, 1), 0);
}

TEST(Version, FirmwareVersionOfHandle0IsAnEmptyTextAndMinus21) {
    const char* text = getFirmwareVersion(0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(getErrorCode(0, 1), -21);
    EXPECT_STREQ(getDescriptionOfErrorCode(0, -21), "Illegal handle number");
}

// Each returned text lives in one of 16 slots: it must stay intact while the
// next 15 texts are returned.
TEST(ResultStrings, SixteenTextsStayValidTogether) {
    std::vector<const char*> texts;
    std::vector<std::string> expected;
    for (int32_t code = -100; code > -117; --code) {
        texts.push_back(getDescriptionOfErrorCode(0, code));
        expected.push_back("Error (" + std::to_string(code) + "): unknown error code");
    }
    // The 17th text has taken the first one's slot; the 16 before it are intact.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(texts[i]), expected[i]);
    }
    for (std::size_t i = 1; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
    }
}

TEST(ResultStrings, EmptyTextsAreValidPointers) {
    for (int i = 0; i < 40; ++i) {
        const char* text = getDescriptionOfErrorCode(0, 0);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0], '\0');
    }
}

}  // namespace
