// SPDX-License-Identifier: MIT
// A station polls its programmers many thousands of times a shift: once a
// connection is warm, a word command must not touch the heap at all (no
// allocation per call means no allocator contention between threads and no
// slow drift of a long-running host's memory). Operator new is replaced here
// and counts the allocations made on the calling thread only, so the
// simulator's own work on its thread does not count.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms too (the standard library's temporary buffers use them):
// every allocation this program makes must come from, and go back to, malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Out of line, so the compiler does not pair a `new` it sees with the free() inside.
[[gnu::noinline]] static void release(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }

namespace {

using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::sim::StoredImage;

class WordCommandAllocations : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        ProgrammerConfig config;
        config.ip = "127.0.0.2";
        config.identity.name = "Line1";
        config.identity.model_code = 13;
        config.device.internal_images.push_back(StoredImage{"resident image"});
        config.device.external_images.push_back(StoredImage{"card image"});
        sim_.add_programmer(config);
        handle_ = connectToKestrel("127.0.0.2");
        ASSERT_NE(handle_, 0);
    }
    void TearDown() override { disconnectFromAllKestrels(); }

    // Allocations made by `calls` calls of `call` after a few uncounted ones
    // have warmed the connection up.
    template <typename Call>
    long allocations_of(int calls, Call call) {
        for (int i = 0; i < 20; ++i) call();
        allocations = 0;
        counting = true;
        for (int i = 0; i < calls; ++i) call();
        counting = false;
        return allocations;
    }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
    int32_t handle_ = 0;
};

TEST_F(WordCommandAllocations, SteadyWordCommandsAllocateNothing) {
    bool all_right = true;
    EXPECT_EQ(allocations_of(200, [&] { all_right &= count_kestrelarcion_images(handle_) == 1; }), 0)
        << "one word command per call";
    EXPECT_EQ(allocations_of(200, [&] { all_right &= countKestrelImages(handle_) == 2; }), 0)
        << "two word commands per call";
    EXPECT_TRUE(all_right) << "every call answered with the programmer's count";
}

}  // namespace
