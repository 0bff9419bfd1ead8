// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::support {

// The standard alphabet with padding, no line breaks.
std::string base64_encoded(std::string_view bytes);

// The standard alphabet; padding is optional and ends the data, line breaks
// are skipped. Nothing when another character turns up.
std::optional<std::string> base64_decoded(std::string_view text);

}  // namespace kestrel::support
