// SPDX-License-Identifier: MIT
// A host process that has connected and then does nothing costs no CPU: the
// library's threads and those of the companions it loaded (USB hot-plug
// among them) sleep until there is work. The simulator runs as a child
// process, so this process's CPU time is the library's alone. Runs inside
// the test network namespace.
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/sim_process.h"

namespace {

using namespace std::chrono_literals;

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process's CPU time over `idle` of sleeping, as a share of it.
double idle_cpu_share(std::chrono::milliseconds idle) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(idle);
    return (process_cpu_seconds() - before) / std::chrono::duration<double>(idle).count();
}

TEST(IdleCpu, AConnectedProcessThatWaitsCostsNoCpu) {
    kestrel::testing::SimProcess sim(KESTREL_SIM_PATH,
                                     {"--exit-on-eof", "--programmer", "ip=127.0.0.2,name=Idle1,model=13,images=Board"});
    ASSERT_TRUE(sim.started());
    for (auto line = sim.line(20s); line && line->rfind("ready", 0) != 0; line = sim.line(20s)) {
    }
    ASSERT_GT(connectToKestrel("127.0.0.2"), 0);
    // A generous bound: a spinning thread costs most of a core, a loaded
    // machine only slows what little there is to do.
    EXPECT_LT(idle_cpu_share(3000ms), 0.05);
    disconnectFromAllKestrels();
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(10s), 0);
}

}  // namespace
