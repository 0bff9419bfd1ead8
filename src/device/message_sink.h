// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

namespace kestrel::device {

// Status texts of the device layer end here and are shown nowhere: callers
// rely on results. Tests may listen in.
void message_sink(std::string_view text);

void set_message_observer_for_testing(std::function<void(std::string_view)> observer);

}  // namespace kestrel::device
