// SPDX-License-Identifier: MIT
#pragma once

// What a soak run found, in a form that one worker process prints as lines
// and the driver adds up.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::soak {

struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t successes = 0;
    std::map<int, std::uint64_t> failures;  // by the SDK's error code; 0: failed without a code
    std::uint64_t wrong = 0;                // reported success with data that was never there
    std::uint64_t overruns = 0;             // took longer than the transport's worst case allows
    // From the simulated programmers and the relays.
    std::uint64_t run_again = 0;       // blocks a programmer executed a second time
    std::uint64_t answered_again = 0;  // repeated blocks answered from the remembered reply
    std::uint64_t requests = 0;        // command blocks the host sent
    std::uint64_t relay_duplicated = 0;
    std::uint64_t relay_held = 0;
    std::uint64_t simulator_lost = 0;  // only when the simulator plays the lossy link
    // The call that came closest to its budget.
    double worst_share = 0;  // elapsed / budget
    std::uint64_t worst_ms = 0;
    std::uint64_t worst_budget_ms = 0;
    std::string worst_call;
    std::vector<std::string> notes;  // each wrong success and overrun, described

    std::uint64_t failed() const;
    void note_time(const std::string& call, std::uint64_t elapsed_ms, std::uint64_t budget_ms);
    void merge(const Tally& other);
    // One "tally ..." line, then one "note ..." line per note.
    std::string to_text() const;
    // Reads what to_text wrote (other lines are skipped); nothing without a tally line.
    static std::optional<Tally> from_text(const std::string& text);
};

}  // namespace kestrel::soak
