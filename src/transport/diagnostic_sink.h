// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

namespace kestrel::transport {

// Where the transports put texts that explain a failed exchange. Nothing shows
// them (callers rely on results only); tests may listen in.
void report_diagnostic(std::string_view text);

void set_diagnostic_observer_for_testing(std::function<void(std::string_view)> observer);

}  // namespace kestrel::transport
