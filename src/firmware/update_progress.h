// SPDX-License-Identifier: MIT
#pragma once

// Where a firmware update tells the host how it is getting on. The exports
// set the host's callback on the library's channel; without one the texts go
// nowhere. Texts are held back once the host process has begun to end,
// because the callback may live in code that is already gone.

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

namespace kestrel::firmware {

using ProgressSink = std::function<void(std::string_view text)>;

// The library's one way to the host's progress callback.
class ProgressChannel {
public:
    void set_sink(ProgressSink sink) { sink_ = std::move(sink); }
    // From here on no text reaches the sink (library unload).
    void mute() { muted_.store(true); }
    // One text; also one between updates (a reset before the next try).
    void report(std::string_view text);

private:
    ProgressSink sink_;
    std::atomic<bool> muted_{false};
};

// One update's progress: its texts, then one end, successful or failed.
class UpdateProgress {
public:
    explicit UpdateProgress(ProgressChannel& channel) : channel_(channel) {}
    UpdateProgress(const UpdateProgress&) = delete;
    UpdateProgress& operator=(const UpdateProgress&) = delete;
    ~UpdateProgress();  // an update left without an end counts as failed

    void say(std::string_view text);
    // Ends with "All steps completed successfully.".
    void succeed();
    void fail();
    bool ended() const { return ended_; }

private:
    ProgressChannel& channel_;
    bool ended_ = false;
};

inline constexpr const char* k_all_steps_completed = "All steps completed successfully.";
// Texts that more than one update sequence shows.
inline constexpr const char* k_cant_find_file = "Cant find Update file.";
inline constexpr const char* k_check_connections = "Error. Check Port, Power, and Connections.";

}  // namespace kestrel::firmware
