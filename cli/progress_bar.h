// SPDX-License-Identifier: MIT
#pragma once

// A one-line progress bar redrawn in place with a carriage return. It draws
// only when progress_allowed() (a terminal, no --json, no --quiet), so piped
// output never holds a control character.

#include <string>

namespace kestrelctl {

class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // `fraction` is clamped to 0..1; `detail` follows the percentage.
    void update(double fraction, const std::string& detail);
    // Ends the line, so that what follows starts on a line of its own.
    void finish();

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    std::string last_line_;
};

}  // namespace kestrelctl
