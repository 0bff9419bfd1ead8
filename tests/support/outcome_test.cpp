// SPDX-License-Identifier: MIT
#include "support/outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrel::support::Fault;
using kestrel::support::Outcome;

// Both returns convert implicitly into the Outcome, one as its fault and one as its value.
Outcome<std::string> named(bool found) {
    if (!found) return Fault::no_answer;
    return std::string("Line 1");
}

TEST(Outcome, HoldsEitherAValueOrTheFaultThatKeptIt) {
    const Outcome<std::string> found = named(true);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, "Line 1");
    EXPECT_EQ(found->size(), 6u);
    EXPECT_EQ(found, "Line 1") << "compares with a value as std::optional does";
    EXPECT_FALSE(found == Fault::no_answer);

    const Outcome<std::string> missing = named(false);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.fault(), Fault::no_answer);
    EXPECT_EQ(missing, Fault::no_answer);
    // An Outcome holding a fault compares unequal to a value, as an empty std::optional does.
    EXPECT_FALSE(missing == "Line 1") << "an outcome without a value equals no value";
    EXPECT_EQ(missing.value_or("none"), "none");
    EXPECT_FALSE(missing.optional().has_value());
}

TEST(Outcome, WithoutAValueOnlyItsFaultCounts) {
    // With no value type an Outcome carries only success or a fault, and success compares unequal
    // to any fault tested here.
    const Outcome<> done = kestrel::support::success();
    EXPECT_TRUE(done);
    EXPECT_FALSE(done == Fault::refused);
    const Outcome<> refused = Fault::refused;
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused, Fault::refused);
    EXPECT_FALSE(refused == Fault::no_answer);
}

TEST(Outcome, EveryFaultHasItsOwnName) {
    const Fault faults[] = {Fault::no_answer,   Fault::refused,  Fault::not_open,      Fault::link_failed,
                            Fault::malformed,   Fault::too_long, Fault::not_available, Fault::exception};
    // Checks every ordered pair of distinct faults, so any two faults sharing a name fail the
    // test.
    for (Fault a : faults) {
        for (Fault b : faults) {
            if (a != b) {
                EXPECT_NE(kestrel::support::fault_name(a), kestrel::support::fault_name(b));
            }
        }
    }
}

}  // namespace
