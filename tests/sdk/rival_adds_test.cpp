// SPDX-License-Identifier: MIT
// Two host processes add different images to one programmer at once, 20
// rounds each: the programmer's store takes one host at a time, so every add
// stores its own file intact or fails with a code that says the store was
// in use, and no add reports another process's image as its own.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "image_maker.h"
#include "simulator.h"
#include "worker_processes.h"

namespace {

constexpr int k_rounds = 20;
constexpr int k_store_in_use = -32;

struct Outcome {
    std::map<int, int> stored;  // round -> image number
    int failed = -1, unexplained = -1;
    std::string codes;
};

Outcome parse(const std::string& text) {
    Outcome out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        int round = 0, number = 0;
        char codes[4096] = {};
        if (std::sscanf(line.c_str(), "stored %d %d", &round, &number) == 2) out.stored[round] = number;
        else if (std::sscanf(line.c_str(), "failed %d unexplained %d codes %4095s", &out.failed, &out.unexplained,
                             codes) == 3)
            out.codes = codes;
    }
    return out;
}

std::string file_of(const std::string& prefix, int round) { return prefix + std::to_string(round) + ".img"; }

// Same sizes on both sides, so that a store mixing the two would still
// look like an image; different data and descriptions.
void write_images(const std::string& prefix, const std::string& name, std::uint32_t seed) {
    for (int round = 1; round <= k_rounds; ++round) {
        kestrel::image_maker::ImageSpec spec;
        spec.description = name + " " + std::to_string(round);
        for (std::uint32_t b = 0; b < 3; ++b)
            spec.blocks.push_back(kestrel::image_maker::pattern(20000, seed + 100 * static_cast<std::uint32_t>(round) + b));
        ASSERT_TRUE(kestrel::image_maker::write_image_file(file_of(prefix, round), spec));
    }
}

TEST(RivalAdds, EachAddStoresItsOwnFileOrFailsWithACode) {
    kestrel::testing::TempDir dir;
    setenv("KESTREL_REGISTRY", dir.file("registry.json").c_str(), 1);
    const std::string prefixes[2] = {dir.file("a"), dir.file("b")};
    write_images(prefixes[0], "Rival A", 1);
    write_images(prefixes[1], "Rival B", 5000);

    kestrel::sim::Simulator sim;
    kestrel::sim::ProgrammerConfig config;
    config.ip = "127.0.0.2";
    sim.add_programmer(config);

    std::vector<kestrel::workers::WorkerProcess> workers;
    for (const std::string& prefix : prefixes)
        workers.push_back(kestrel::workers::start_worker({KESTREL_RIVAL_WORKER, config.ip, prefix, std::to_string(k_rounds)}));
    kestrel::workers::collect_output(workers);

    const int h = connectToKestrel(config.ip.c_str());
    ASSERT_GT(h, 0);
    int stored = 0;
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(workers[side].text);
        EXPECT_TRUE(kestrel::workers::finished_cleanly(workers[side]));
        const Outcome out = parse(workers[side].text);
        EXPECT_EQ(static_cast<int>(out.stored.size()) + out.failed, k_rounds);
        EXPECT_EQ(out.unexplained, 0);
        if (out.failed > 0) {
            EXPECT_EQ(out.codes.find_first_not_of(std::to_string(k_store_in_use) + ","), std::string::npos)
                << "an add refused because another host had the store says so";
        }
        for (const auto& [round, number] : out.stored) {
            SCOPED_TRACE("round " + std::to_string(round) + ", image " + std::to_string(number));
            EXPECT_TRUE(compareImageInKestrelWithFile(h, file_of(prefixes[side], round).c_str(), number));
            EXPECT_FALSE(compareImageInKestrelWithFile(h, file_of(prefixes[1 - side], round).c_str(), number));
        }
        stored += static_cast<int>(out.stored.size());
    }
    EXPECT_EQ(countKestrelImages(h), stored) << "nothing stored that no add reported";
    EXPECT_GT(stored, 0);
    disconnectFromAllKestrels();
}

}  // namespace
