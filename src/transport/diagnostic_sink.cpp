// SPDX-License-Identifier: MIT
#include "transport/diagnostic_sink.h"

#include <utility>

namespace kestrel::transport {

namespace {
std::function<void(std::string_view)>& observer() {
    // The function object is allocated once and never destroyed, so report_diagnostic stays
    // callable during static destruction.
    static auto* instance = new std::function<void(std::string_view)>;
    return *instance;
}
}  // namespace

void report_diagnostic(std::string_view text) {
    // With no observer set, texts are dropped.
    if (observer()) observer()(text);
}

void set_diagnostic_observer_for_testing(std::function<void(std::string_view)> listener) {
    observer() = std::move(listener);
}

}  // namespace kestrel::transport
