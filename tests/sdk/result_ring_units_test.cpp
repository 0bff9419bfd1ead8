// SPDX-License-Identifier: MIT
// The storage behind returned texts, driven directly.
#include <string>

#include <gtest/gtest.h>

#include "sdk/result_strings.h"

namespace {

using kestrel::sdk::ResultRing;

// One large text must not keep its memory once small texts have taken its slot.
TEST(ResultRing, SmallTextsReleaseWhatALargeOneTook) {
    ResultRing ring;
    const std::string large(100'000, 'x');
    for (std::size_t i = 0; i < ring.slots.size(); ++i) ring.store(large);
    for (std::size_t i = 0; i < ring.slots.size(); ++i) EXPECT_STREQ(ring.store("short"), "short");

    std::size_t capacity = 0;
    for (const std::string& slot : ring.slots) capacity += slot.capacity();
    EXPECT_LT(capacity, large.size());
}

// Texts of similar length reuse a slot's memory rather than allocating anew.
TEST(ResultRing, SimilarTextsKeepTheSlotsMemory) {
    ResultRing ring;
    const struct {
        std::size_t first;
        std::size_t second;
    } cases[] = {{10, 10}, {300, 200}, {5000, 4000}, {100'000, 60'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const char* first = ring.store(std::string(c.first, 'a'));
        for (std::size_t i = 1; i < ring.slots.size(); ++i) ring.store("");
        const std::string second(c.second, 'b');
        const char* text = ring.store(second);
        EXPECT_EQ(text, first);
        EXPECT_EQ(text, second);
    }
}

// A text handed over keeps its memory when it fills it, and is copied when
// it would hold far more than it needs; either way the slot holds the text
// and takes its turn in the ring.
TEST(ResultRing, TakenTextsKeepTheirMemoryOnlyWhenTheyFillIt) {
    struct Case {
        const char* what;
        std::size_t length;
        std::size_t reserved;
        bool keeps_memory;
    };
    const Case cases[] = {
        {"a large text that fills its memory", 100'000, 100'000, true},
        {"a short text in a large buffer", 100, 100'000, false},
    };
    for (const Case& c : cases) {
        ResultRing ring;
        std::string text(c.length, 't');
        text.reserve(c.reserved);
        const char* memory = text.data();
        const char* stored = ring.store_taking(std::move(text));
        EXPECT_EQ(std::string(stored), std::string(c.length, 't')) << c.what;
        EXPECT_EQ(stored == memory, c.keeps_memory) << c.what;
        EXPECT_LT(ring.slots[0].capacity(), 4 * c.length + 1024) << c.what;
        EXPECT_EQ(ring.next, 1u) << c.what;
    }
}

}  // namespace
