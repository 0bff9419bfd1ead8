// SPDX-License-Identifier: MIT
#include "firmware/update_progress.h"

namespace kestrel::firmware {

void ProgressChannel::report(std::string_view text) {
    if (muted_.load() || !sink_) return;
    try {
        sink_(text);
    } catch (...) {
        // A host's callback must not be able to break an update half-way.
    }
}

UpdateProgress::~UpdateProgress() {
    if (!ended_) fail();
}

void UpdateProgress::say(std::string_view text) { channel_.report(text); }

void UpdateProgress::succeed() {
    channel_.report(k_all_steps_completed);
    ended_ = true;
}

void UpdateProgress::fail() { ended_ = true; }

}  // namespace kestrel::firmware
