// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::support {

// The standard alphabet with padding, no line breaks.
std::string base64_encoded(std::string_view bytes);
// The same without the closing '=' characters (the JSON command channel
// carries its files this way: the length of the text says where they end).
std::string base64_unpadded(std::string_view bytes);

// The standard alphabet; padding is optional and ends the data, line breaks
// are skipped. Nothing when another character turns up.
std::optional<std::string> base64_decoded(std::string_view text);

}  // namespace kestrel::support
