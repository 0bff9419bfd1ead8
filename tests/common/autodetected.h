// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"

namespace kestrel::testing {

// What the autodetection exports report, in order: for each programmer its
// unique secondary ID, unique ID and port range identifier (types 1 to 3).
inline void expect_autodetected(const std::vector<std::vector<std::string>>& expected) {
    ASSERT_EQ(queryNumberOfAutodetectedKestrels(), static_cast<int32_t>(expected.size()));
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        for (int type = 1; type <= 3; ++type) {
            SCOPED_TRACE("index " + std::to_string(i) + " type " + std::to_string(type));
            EXPECT_EQ(queryInformationOfAutodetectedKestrel(static_cast<int32_t>(i), type),
                      expected[i - 1][static_cast<std::size_t>(type - 1)]);
        }
    }
}

}  // namespace kestrel::testing
