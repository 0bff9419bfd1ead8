// SPDX-License-Identifier: MIT
// 200 adds of a 256 KB image, each followed by a compare, while the simulated
// programmers drop 5 % of the datagrams both ways. Every add must either store
// an image that compares equal or fail with an SDK error code; no stored copy
// may differ from the file, and no resent block may be stored twice.
//
// A lost reply costs the exchange its full time-out, so one host process
// would need hours; the adds run in many host processes at once (the SDK's
// lock is per process), each against its own simulated programmer: about
// five minutes, since the adds whose replies get lost wait them out in parallel.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "image_maker.h"
#include "simulator.h"
#include "worker_processes.h"

namespace {

using kestrel::sim::Faults;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::workers::WorkerProcess;

// KESTREL_LOSSY_ADDS and KESTREL_LOSSY_HOSTS make a quicker run by hand.
int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}
const int k_total_adds = setting("KESTREL_LOSSY_ADDS", 200);
const int k_hosts = std::min(setting("KESTREL_LOSSY_HOSTS", 200), k_total_adds);
constexpr int k_loss_percent = 5;
constexpr std::size_t k_image_bytes = 256 * 1024;

struct Tally {
    int stored = 0, failed = 0, wrong = 0, unexplained = 0, inconclusive = 0;
};

WorkerProcess start_adds(const std::string& address, const std::string& file, int adds) {
    return kestrel::workers::start_worker({KESTREL_LOSSY_WORKER, address, file, std::to_string(adds)});
}

bool add_tally(const std::string& line, Tally& total) {
    Tally t;
    if (std::sscanf(line.c_str(), "stored %d failed %d wrong %d unexplained %d inconclusive %d", &t.stored,
                    &t.failed, &t.wrong, &t.unexplained, &t.inconclusive) != 5)
        return false;
    total.stored += t.stored;
    total.failed += t.failed;
    total.wrong += t.wrong;
    total.unexplained += t.unexplained;
    total.inconclusive += t.inconclusive;
    return true;
}

TEST(LossyLink, EveryAddStoresAnEqualImageOrFailsWithACode) {
    kestrel::testing::TempDir dir;
    setenv("KESTREL_REGISTRY", dir.file("registry.json").c_str(), 1);
    kestrel::image_maker::ImageSpec spec;
    spec.description = "Lossy link image";
    for (std::uint32_t b = 0; b < 4; ++b) spec.blocks.push_back(kestrel::image_maker::pattern(k_image_bytes / 4 - 512, b));
    const std::string file = dir.file("lossy.img");
    ASSERT_TRUE(kestrel::image_maker::write_image_file(file, spec));
    const std::vector<std::uint8_t> image = kestrel::image_maker::build_image(spec);
    const std::vector<std::size_t> blocks = kestrel::image_maker::block_offsets(image);

    Simulator sim;
    std::vector<int> ids;
    for (int host = 0; host < k_hosts; ++host) {
        ProgrammerConfig config;
        config.ip = "127.0.1." + std::to_string(host + 2);
        config.identity.name = "Lossy" + std::to_string(host);
        ids.push_back(sim.add_programmer(config));
        Faults faults;
        faults.loss_percent = k_loss_percent;
        faults.loss_seed = static_cast<std::uint32_t>(1000 + host);
        sim.set_faults(ids.back(), faults);
    }

    std::vector<WorkerProcess> workers;
    for (int host = 0; host < k_hosts; ++host) {
        const int adds = k_total_adds / k_hosts + (host < k_total_adds % k_hosts ? 1 : 0);
        workers.push_back(start_adds("127.0.1." + std::to_string(host + 2), file, adds));
    }
    kestrel::workers::collect_output(workers);
    Tally total;
    for (WorkerProcess& worker : workers) {
        EXPECT_TRUE(kestrel::workers::finished_cleanly(worker));
        EXPECT_TRUE(add_tally(worker.text, total)) << worker.text;
    }

    std::printf("adds: %d stored and confirmed, %d failed with a code, %d inconclusive; lost datagrams: %llu\n",
                total.stored, total.failed, total.inconclusive, [&] {
                    unsigned long long lost = 0;
                    for (int id : ids) lost += sim.counters(id).datagrams_lost;
                    return lost;
                }());
    EXPECT_EQ(total.stored + total.failed + total.wrong + total.unexplained + total.inconclusive, k_total_adds);
    EXPECT_EQ(total.wrong, 0) << "a stored copy differed from the file";
    EXPECT_EQ(total.unexplained, 0) << "an add failed without an error code";
    EXPECT_GT(total.stored, 0);
    // What the programmers hold, also where every compare lost the link:
    // replacing keeps one copy, and a block stored twice or out of place
    // would show in its bytes (all but each block's byte 24, which the
    // programmer changes).
    for (int id : ids) {
        sim.with_state(id, [&](kestrel::sim::ProgrammerState& state) {
            EXPECT_LE(state.device.internal_images.size(), 1u);
            for (const auto& stored : state.device.internal_images) {
                std::vector<std::uint8_t> bytes = stored.bytes;
                ASSERT_EQ(bytes.size(), image.size());
                for (std::size_t block : blocks) bytes[block + 24] = image[block + 24];
                EXPECT_TRUE(bytes == image) << "programmer " << id;
            }
        });
    }
}

}  // namespace
