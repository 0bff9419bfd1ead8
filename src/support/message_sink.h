// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

namespace kestrel::support {

// Status texts of every layer (a failed exchange, a device that did not
// answer, a link test mismatch) end here and are shown nowhere: the library
// has no user interface, and callers rely on results and error codes. Tests
// may listen in.
void message_sink(std::string_view text);

void set_message_observer_for_testing(std::function<void(std::string_view)> observer);

}  // namespace kestrel::support
