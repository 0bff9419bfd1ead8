// SPDX-License-Identifier: MIT
#include "screen_keeper.h"

#include "child_process.h"
#include "screen_png.h"
#include "sdk_queries.h"

namespace kestrel::station {

// thread_ is the last member in the header, so every other member is set before keep() starts on
// it.
ScreenKeeper::ScreenKeeper(ProgrammerBoard& board, JobRunner& jobs, std::string kestrelctl, std::string screen_folder,
                           std::chrono::milliseconds interval, bool discover)
    : board_(board), jobs_(jobs), kestrelctl_(std::move(kestrelctl)), folder_(std::move(screen_folder)),
      interval_(interval), discover_(discover), thread_([this] { keep(); }) {}

// stopping_ is set under mutex_, so keep() cannot check the predicate, miss the change and then
// sleep. join() waits for a kestrelctl call that is under way.
ScreenKeeper::~ScreenKeeper() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Sleeps on a condition between rounds, so an idle station costs nothing.
void ScreenKeeper::keep() {
    // Discovery runs once, on the keeper's own thread, so the constructor does not wait for it.
    // identify names the configured programmers first. With discover_, a found programmer is keyed
    // by its address, or by its port when it has no address.
    try {
        for (const Discovered& found : discover_programmers()) {
            board_.identify(found.port, found.name, found.address);
            if (discover_) board_.add(found.address.empty() ? found.port : found.address, found.name, found.address);
        }
    } catch (const std::exception&) {
        // Discovery that fails leaves the configured programmers as they are.
    }
    for (;;) {
        for (const std::string& id : board_.ids()) {
            {
                const std::lock_guard lock(mutex_);
                // The flag is checked before each programmer, so a stop does not wait for a whole
                // round of reads.
                if (stopping_) return;
            }
            read_screen(id);
        }
        std::unique_lock lock(mutex_);
        // An interval of zero or less waits only for the stop, so each screen is read once, at
        // start.
        if (interval_.count() <= 0) wake_.wait(lock, [this] { return stopping_; });
        else wake_.wait_for(lock, interval_, [this] { return stopping_; });
        if (stopping_) return;
    }
}

void ScreenKeeper::read_screen(const std::string& id) {
    // try_to_lock skips a programmer whose device mutex is held, so it waits for the next round
    // instead of blocking behind a worker.
    if (jobs_.busy(id)) return;
    std::unique_lock device(board_.device(id), std::try_to_lock);
    if (!device.owns_lock()) return;
    const std::optional<ProgrammerState> state = board_.state(id);
    if (!state) return;
    const std::string file = folder_ + "/" + id + "-idle.bmp";
    ChildResult result;
    try {
        result = run_to_end({kestrelctl_, "--quiet", "display", state->port, "-o", file});
    } catch (const std::exception&) {
        return;
    }
    // A PNG is made only when kestrelctl succeeded, so a bitmap left by an earlier read is not
    // shown again after a failure.
    const std::optional<std::string> png = result.status == 0 ? png_from_bitmap_file(file) : std::nullopt;
    board_.update(id, [&](ProgrammerState& current) {
        // A job may have taken it since; its worker says how it is then.
        if (current.job) return;
        // Every exit status except k_exit_not_found, failures included, leaves the programmer
        // idle.
        current.state = result.status == k_exit_not_found ? "offline" : "idle";
        if (png) {
            current.screen_png = *png;
            ++current.screen_version;
        }
    });
}

}  // namespace kestrel::station
