// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>

namespace kestrel::station {

// A request the station refuses: the HTTP status and {"error": text}.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace kestrel::station
