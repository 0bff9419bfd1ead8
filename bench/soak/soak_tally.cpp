// SPDX-License-Identifier: MIT
#include "soak_tally.h"

#include <sstream>
#include <utility>

namespace kestrel::soak {

namespace {

// Caps the notes that merge keeps and that to_text writes, so a run full of faults still prints a
// bounded report.
constexpr std::size_t k_most_notes = 20;

// The plain counts, by the names they have in the printed form.
constexpr std::pair<const char*, std::uint64_t Tally::*> k_counts[] = {
    {"calls", &Tally::calls},
    {"ok", &Tally::successes},
    {"wrong", &Tally::wrong},
    {"overruns", &Tally::overruns},
    {"run_again", &Tally::run_again},
    {"answered_again", &Tally::answered_again},
    {"requests", &Tally::requests},
    {"relay_duplicated", &Tally::relay_duplicated},
    {"relay_held", &Tally::relay_held},
    {"simulator_lost", &Tally::simulator_lost},
    {"worst_ms", &Tally::worst_ms},
    {"worst_budget_ms", &Tally::worst_budget_ms},
};

// Writes code:count pairs joined by commas, for example "-9:3,0:1". An empty map becomes "-", so
// the failures field is still one word after the '='.
std::string failures_text(const std::map<int, std::uint64_t>& failures) {
    std::string text;
    for (const auto& [code, count] : failures) {
        if (!text.empty()) text += ',';
        text += std::to_string(code) + ':' + std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

// Pieces without a colon, such as "-", are skipped, and a code that repeats has its counts added.
// A malformed number throws, and from_text turns that into nullopt.
std::map<int, std::uint64_t> parse_failures(const std::string& text) {
    std::map<int, std::uint64_t> failures;
    std::istringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        const auto colon = piece.find(':');
        if (colon == std::string::npos) continue;
        failures[std::stoi(piece.substr(0, colon))] += std::stoull(piece.substr(colon + 1));
    }
    return failures;
}

}  // namespace

// Adds up the counts under every code, including 0 for failures that had no code.
std::uint64_t Tally::failed() const {
    std::uint64_t total = 0;
    for (const auto& [code, count] : failures) total += count;
    return total;
}

// Records the call with the largest elapsed/budget share: 900 ms of a 12000 ms budget gives 0.075.
// The first call is always recorded because worst_call is still empty. A zero budget gives a share
// of 0.
void Tally::note_time(const std::string& call, std::uint64_t elapsed_ms, std::uint64_t budget_ms) {
    const double share = budget_ms == 0 ? 0 : static_cast<double>(elapsed_ms) / static_cast<double>(budget_ms);
    // The comparison is strictly greater, so on a tie the earlier call stays.
    if (share > worst_share || worst_call.empty()) {
        worst_share = share;
        worst_ms = elapsed_ms;
        worst_budget_ms = budget_ms;
        worst_call = call;
    }
}

// Counts are added together, but the worst-call fields are replaced as a group, since they
// describe a single call rather than a sum.
void Tally::merge(const Tally& other) {
    calls += other.calls;
    successes += other.successes;
    for (const auto& [code, count] : other.failures) failures[code] += count;
    wrong += other.wrong;
    overruns += other.overruns;
    run_again += other.run_again;
    answered_again += other.answered_again;
    requests += other.requests;
    relay_duplicated += other.relay_duplicated;
    relay_held += other.relay_held;
    simulator_lost += other.simulator_lost;
    // A tally with no recorded call never replaces a worst call this tally already holds.
    if (!other.worst_call.empty() && (worst_call.empty() || other.worst_share > worst_share)) {
        worst_share = other.worst_share;
        worst_ms = other.worst_ms;
        worst_budget_ms = other.worst_budget_ms;
        worst_call = other.worst_call;
    }
    for (const std::string& note : other.notes)
        if (notes.size() < k_most_notes) notes.push_back(note);
}

std::string Tally::to_text() const {
    std::ostringstream out;
    out << "tally";
    // The table of member pointers gives writing and reading the same names and order, for example
    // "tally calls=100 ok=97 ...".
    for (const auto& [name, member] : k_counts) out << ' ' << name << '=' << this->*member;
    // from_text splits on whitespace, so worst_call has to be a single word, and "-" stands for
    // none.
    out << " worst_call=" << (worst_call.empty() ? "-" : worst_call) << " failures=" << failures_text(failures) << '\n';
    for (std::size_t i = 0; i < notes.size() && i < k_most_notes; ++i) out << "note " << notes[i] << '\n';
    return out.str();
}

// Each "tally " line builds a fresh Tally that replaces the one before it, so the last tally line
// wins. Note lines attach to the tally read so far, and notes that come before any tally line are
// dropped.
std::optional<Tally> Tally::from_text(const std::string& text) {
    std::optional<Tally> tally;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("note ", 0) == 0 && tally) {
            tally->notes.push_back(line.substr(5));
            continue;
        }
        if (line.rfind("tally ", 0) != 0) continue;
        Tally t;
        std::map<std::string, std::string> fields;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            // Words without '=' are ignored, and a later duplicate name overwrites the earlier
            // one.
            if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        try {
            // at throws if a name is missing, and stoull throws on a value that is not a number.
            // Either way the whole line is rejected.
            for (const auto& [name, member] : k_counts) t.*member = std::stoull(fields.at(name));
            t.worst_call = fields.at("worst_call") == "-" ? std::string() : fields.at("worst_call");
            t.failures = parse_failures(fields.at("failures"));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // worst_share is not printed, so it is worked out again here by the same formula note_time
        // uses.
        t.worst_share = t.worst_budget_ms == 0 ? 0 : static_cast<double>(t.worst_ms) / t.worst_budget_ms;
        tally = std::move(t);
    }
    return tally;
}

}  // namespace kestrel::soak
