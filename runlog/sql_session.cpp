// SPDX-License-Identifier: MIT
#include "sql_session.h"

namespace kestrel::runlog {

// values.at throws std::out_of_range past the row's last column; a value of any other type, not
// only NULL, reads as 0.
std::int64_t Row::integer(std::size_t column) const {
    const auto* number = std::get_if<std::int64_t>(&values.at(column));
    return number ? *number : 0;
}

// Likewise an integer or blob in this column reads as empty text, never converted.
std::string Row::text(std::size_t column) const {
    const auto* text = std::get_if<std::string>(&values.at(column));
    return text ? *text : std::string();
}

Blob Row::blob(std::size_t column) const {
    const auto* bytes = std::get_if<Blob>(&values.at(column));
    return bytes ? *bytes : Blob();
}

}  // namespace kestrel::runlog
