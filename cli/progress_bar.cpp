// SPDX-License-Identifier: MIT
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "output.h"

namespace kestrelctl {

namespace {

constexpr int k_bar_width = 30;

// Builds one frame: the label, a 30-character bar, the percentage and the optional detail after
// two spaces.
std::string bar_line(const std::string& label, double fraction, const std::string& detail) {
    // The fill rounds to the nearest character: 0.25 gives 7.5 + 0.5 = 8 '#' and 22 '.'.
    const int filled = static_cast<int>(fraction * k_bar_width + 0.5);
    std::string line = label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(k_bar_width - filled), '.') + "] ";
    char percent[8];
    // The percentage truncates rather than rounds, so 0.999 shows 99% while its bar rounds to 30
    // '#'.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    line += percent;
    if (!detail.empty()) line += "  " + detail;
    return line;
}

}  // namespace

// enabled_ is fixed here; when it is false update draws nothing, drawn_ stays false and finish
// writes no newline.
ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(progress_allowed()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double fraction, const std::string& detail) {
    if (!enabled_) return;
    const std::string line = bar_line(label_, std::clamp(fraction, 0.0, 1.0), detail);
    // Transfers report every kilobyte; only a changed line is worth a write.
    if (line == last_line_) return;
    // Spaces cover what a longer previous line left behind.
    const std::size_t pad = last_line_.size() > line.size() ? last_line_.size() - line.size() : 0;
    // The leading "\r" returns to the start of the line so each frame overwrites the last.
    std::printf("\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
    std::fflush(stdout);
    last_line_ = line;
    drawn_ = true;
}

void ProgressBar::finish() {
    // Clearing drawn_ and last_line_ makes a second finish a no-op and lets a later update start a
    // fresh line with no padding.
    if (!drawn_) return;
    std::printf("\n");
    std::fflush(stdout);
    drawn_ = false;
    last_line_.clear();
}

}  // namespace kestrelctl
