// SPDX-License-Identifier: MIT
#include "firmware/update_progress.h"

#include <atomic>
#include <string>

namespace kestrel::firmware {

namespace {

struct ProgressState {
    ProgressSink sink;
    std::atomic<bool> muted{false};
};

ProgressState& progress_state() {
    static ProgressState state;
    return state;
}

void pass(std::string_view text) {
    ProgressState& s = progress_state();
    if (s.muted.load() || !s.sink) return;
    try {
        s.sink(text);
    } catch (...) {
        // A host's callback must not be able to break an update half-way.
    }
}

}  // namespace

void set_progress_sink(ProgressSink sink) { progress_state().sink = std::move(sink); }
void mute_progress() { progress_state().muted.store(true); }
void report_progress(std::string_view text) { pass(text); }

UpdateProgress::~UpdateProgress() {
    if (!ended_) fail();
}

void UpdateProgress::say(std::string_view text) { pass(text); }

void UpdateProgress::succeed() {
    pass(k_all_steps_completed);
    ended_ = true;
}

void UpdateProgress::fail() { ended_ = true; }

}  // namespace kestrel::firmware
