// SPDX-License-Identifier: MIT
#pragma once

// Where a firmware update tells the host how it is getting on. The exports
// install the host's callback; without one the texts go nowhere. Texts are
// held back once the host process has begun to end, because the callback may
// live in code that is already gone.

#include <functional>
#include <string_view>

namespace kestrel::firmware {

using ProgressSink = std::function<void(std::string_view text)>;

void set_progress_sink(ProgressSink sink);
// From here on no text reaches the sink (library unload).
void mute_progress();
// A text between updates (a reset before the next try).
void report_progress(std::string_view text);

// One update's progress: its texts, then one end, successful or failed.
class UpdateProgress {
public:
    UpdateProgress() = default;
    UpdateProgress(const UpdateProgress&) = delete;
    UpdateProgress& operator=(const UpdateProgress&) = delete;
    ~UpdateProgress();  // an update left without an end counts as failed

    void say(std::string_view text);
    // Ends with "All steps completed successfully.".
    void succeed();
    void fail();
    bool ended() const { return ended_; }

private:
    bool ended_ = false;
};

inline constexpr const char* k_all_steps_completed = "All steps completed successfully.";
// Texts that more than one update sequence shows.
inline constexpr const char* k_cant_find_file = "Cant find Update file.";
inline constexpr const char* k_check_connections = "Error. Check Port, Power, and Connections.";

}  // namespace kestrel::firmware
