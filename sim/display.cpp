// SPDX-License-Identifier: MIT
// What the programmer's screen shows, drawn from its state when a host asks
// for it (167): READY while idle, the running image with a progress bar,
// then PASS or FAIL with the error code until the next start or reset.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "json_channel.h"
#include "screen.h"

namespace kestrel::sim {

namespace {

using screen::Colour;
using screen::Screen;

constexpr Colour k_background{0, 2, 5};
constexpr Colour k_title_bar{1, 5, 9};
constexpr Colour k_white{15, 15, 15};
constexpr Colour k_dim{9, 10, 12};
constexpr Colour k_pass{2, 13, 4};
constexpr Colour k_fail{14, 2, 2};
constexpr Colour k_bar_empty{2, 4, 7};
constexpr Colour k_bar_full{3, 12, 15};

constexpr int k_margin = 16;
constexpr int k_title_height = 32;
constexpr int k_small = 2;  // scale of the title and the image description
constexpr int k_large = 6;  // scale of READY and PASS
constexpr int k_medium = 3;
// The progress bar: a white frame around the share done.
constexpr int k_bar_top = 150;
constexpr int k_bar_height = 36;
constexpr int k_bar_frame = 3;

std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// As much of `text` as fits between the margins at `scale`.
std::string fitting(std::string_view text, int scale) {
    std::size_t length = text.size();
    while (length > 0 && screen::text_width(text.substr(0, length), scale) > screen::k_width - 2 * k_margin) --length;
    return std::string(text.substr(0, length));
}

void centred(Screen& screen, int y, std::string_view text, int scale, Colour colour) {
    screen.text((screen::k_width - screen::text_width(text, scale)) / 2, y, text, scale, colour);
}

void title(Screen& screen, const ProgrammerState& state) {
    screen.fill(0, 0, screen::k_width, k_title_height, k_title_bar);
    const int y = (k_title_height - screen::text_height(k_small)) / 2;
    screen.text(k_margin, y, fitting(upper_case("Kestrel " + state.identity.name), k_small), k_small, k_white);
}

// The share of the run done: the poll count and the busy time both have to
// run out before the run ends, so the one further behind decides.
double progress(const DeviceModel& device) {
    const ExecutionPlan& plan = device.plan;
    double done = 1.0;
    if (plan.busy_polls > 0) done = std::min(done, static_cast<double>(device.busy_polls_seen) / plan.busy_polls);
    if (plan.busy_time.count() > 0) {
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - device.started);
        done = std::min(done, elapsed.count() / static_cast<double>(plan.busy_time.count()));
    }
    return std::clamp(done, 0.0, 1.0);
}

void running(Screen& screen, const DeviceModel& device) {
    screen.text(k_margin, 64, fitting(upper_case(device.current_run.description), k_small), k_small, k_white);
    screen.text(k_margin, 100, "PROGRAMMING", k_medium, k_dim);
    const double done = progress(device);
    const int left = k_margin + k_bar_frame, top = k_bar_top + k_bar_frame;
    const int width = screen::k_width - 2 * left, height = k_bar_height - 2 * k_bar_frame;
    screen.fill(k_margin, k_bar_top, screen::k_width - 2 * k_margin, k_bar_height, k_white);
    screen.fill(left, top, width, height, k_bar_empty);
    screen.fill(left, top, static_cast<int>(width * done), height, k_bar_full);
    centred(screen, k_bar_top + k_bar_height + 20, std::to_string(static_cast<int>(done * 100)) + "%", k_medium, k_white);
}

void outcome(Screen& screen, const DeviceModel& device) {
    if (device.last_error_code == 0) {
        centred(screen, 90, "PASS", k_large, k_pass);
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "FAIL 0x%04X", device.last_error_code);
        centred(screen, 96, text, 4, k_fail);
    }
    centred(screen, 190, fitting(upper_case(device.current_run.description), k_small), k_small, k_dim);
}

}  // namespace

BlobAnswer answer_screen(const ProgrammerState& state) {
    const DeviceModel& device = state.device;
    Screen screen(k_background);
    title(screen, state);
    if (device.running) running(screen, device);
    else if (device.result_shown) outcome(screen, device);
    else centred(screen, (screen::k_height + k_title_height - screen::text_height(k_large)) / 2, "READY", k_large, k_white);
    std::string bytes = screen::packed(screen);
    if (device.result_faults.screen_bytes) bytes.resize(*device.result_faults.screen_bytes, '\0');
    return BlobAnswer{std::move(bytes), std::nullopt};
}

}  // namespace kestrel::sim
