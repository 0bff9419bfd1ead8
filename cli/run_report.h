// SPDX-License-Identifier: MIT
#pragma once

// The programmer's account of its last run: the error list with a text for
// each code, and its last error code and address.

#include <cstdint>
#include <string>

#include "output.h"

namespace kestrelctl {

struct ErrorReport {
    Json errors = Json::array();   // [{"code":n,"code_hex":"0x..","text":".."}]
    std::uint16_t last_error_code = 0;
    std::uint32_t last_error_address = 0;
    std::string summary;           // "4660 (0x1234) text; ..." for the text output
};

ErrorReport read_error_report(std::int32_t handle);

// The report's fields as members of a result object.
void add_error_report(Json& result, const ErrorReport& report);

// "last error 0x1234 at 0x00C0FFEE"
std::string last_error_text(const ErrorReport& report);

}  // namespace kestrelctl
