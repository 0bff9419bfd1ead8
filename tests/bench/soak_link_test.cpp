// SPDX-License-Identifier: MIT
// A short soak through the exports over a hostile link: 5 % of the datagrams
// to and from the programmers dropped each way, others sent twice or out of
// order by a relay. Calls may fail; none may report success with data that
// was never there, make a programmer run a command twice, or take longer than
// the transport's worst case for the requests it made. bench/soak.sh runs the
// same for as long as asked.
#include <cstdio>

#include <gtest/gtest.h>

#include "soak/soak_driver.h"
#include "soak/soak_workload.h"

namespace {

using kestrel::soak::call_budget_ms;
using kestrel::soak::run_soak;
using kestrel::soak::SoakSettings;
using kestrel::soak::Tally;

TEST(SoakBudget, CoversBothPassesOfEveryRequestButNotTwiceThat) {
    // Per request: 2 passes x (2 ACK waits of 250 ms + the reply wait T + 200 ms).
    struct Case {
        std::uint64_t requests;
        std::uint32_t time_out_ms;
    };
    for (const Case c : {Case{1, 5225}, Case{3, 5225}, Case{12, 8225}, Case{1, 1475}}) {
        const std::uint64_t worst = c.requests * 2 * (2 * 250 + c.time_out_ms + 200);
        const std::uint64_t budget = call_budget_ms(c.requests, c.time_out_ms);
        EXPECT_GE(budget, worst) << c.requests << " requests of " << c.time_out_ms << " ms";
        EXPECT_LT(budget, 2 * worst) << "a transport that ran every pass twice must overrun";
    }
    EXPECT_GT(call_budget_ms(0, 5225), 0u) << "a call that sends nothing still takes some time";
}

TEST(SoakTally, SurvivesThePrintedFormAndAddsUp) {
    Tally a;
    a.calls = 10;
    a.successes = 7;
    a.failures = {{-9, 2}, {0, 1}};
    a.wrong = 1;
    a.notes = {"firmware version \"9.99\""};
    a.note_time("connect", 900, 3000);
    Tally b;
    b.calls = 5;
    b.successes = 5;
    b.run_again = 1;
    b.note_time("getPropertyValue", 2000, 4000);

    const auto back = Tally::from_text("unrelated line\n" + a.to_text());
    ASSERT_TRUE(back);
    Tally sum = *back;
    sum.merge(b);
    sum.merge(Tally{});
    EXPECT_EQ(sum.calls, 15u);
    EXPECT_EQ(sum.successes, 12u);
    EXPECT_EQ(sum.failed(), 3u);
    EXPECT_EQ(sum.failures.at(-9), 2u);
    EXPECT_EQ(sum.wrong, 1u);
    EXPECT_EQ(sum.run_again, 1u);
    EXPECT_EQ(sum.notes, a.notes);
    EXPECT_EQ(sum.worst_call, "getPropertyValue");
    EXPECT_EQ(sum.worst_ms, 2000u);
    EXPECT_FALSE(Tally::from_text("tally calls=3\n")) << "a cut-off line is no tally";
}

TEST(SoakLink, NoWrongSuccessNoCommandRunTwiceNoCallPastItsBudget) {
    SoakSettings settings;
    settings.worker_path = KESTREL_SOAK_WORKER;
    settings.workers = 12;
    settings.calls_per_worker = 30;
    settings.seed = 20261213;
    const auto result = run_soak(settings);
    std::printf("%s", kestrel::soak::report(result).c_str());

    const Tally& t = result.total;
    EXPECT_EQ(result.workers_failed, 0) << result.worker_errors;
    EXPECT_GE(t.calls, 12u * 30u);
    EXPECT_GT(t.successes, t.calls / 2) << "the link must mostly work for the soak to test anything";
    EXPECT_EQ(t.wrong, 0u);
    EXPECT_EQ(t.run_again, 0u);
    EXPECT_EQ(t.overruns, 0u);
    // The hostile parts really were there.
    EXPECT_GT(t.relay_duplicated, 0u);
    EXPECT_GT(t.relay_held, 0u);
    EXPECT_GT(result.firewall_drops + t.simulator_lost, 0u);
}

}  // namespace
