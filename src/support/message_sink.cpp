// SPDX-License-Identifier: MIT
#include "support/message_sink.h"

#include <utility>

namespace kestrel::support {

namespace {
// Allocated once and never deleted, so the listener stays reachable even while static objects are
// being destroyed.
std::function<void(std::string_view)>& observer() {
    static auto* instance = new std::function<void(std::string_view)>;
    return *instance;
}
}  // namespace

// With no listener set, the text is dropped.
void message_sink(std::string_view text) {
    if (observer()) observer()(text);
}

// An empty function stops the listening again.
void set_message_observer_for_testing(std::function<void(std::string_view)> listener) {
    observer() = std::move(listener);
}

}  // namespace kestrel::support
