// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace kestrel::support {

// Status texts of every layer (a failed exchange, a device that did not
// answer, a link test mismatch) end in the library's sink, handed down to
// whoever emits them, and are shown nowhere: the library has no user
// interface, and callers rely on results and error codes. Tests listen in
// through the sink they hand down.
class MessageSink {
public:
    using Observer = std::function<void(std::string_view text)>;

    void set_observer(Observer observer) { observer_ = std::move(observer); }
    void say(std::string_view text) const {
        if (observer_) observer_(text);
    }

private:
    Observer observer_;
};

// For a holder that may have been handed no sink: then nobody listens.
inline void say(const MessageSink* sink, std::string_view text) {
    if (sink != nullptr) sink->say(text);
}

}  // namespace kestrel::support
