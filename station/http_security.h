// SPDX-License-Identifier: MIT
#pragma once

// What every request passes before a handler sees it: changes (POST,
// DELETE) carry the station's Bearer token when it listens beyond loopback,
// and bodies are bounded. Both are decided from the headers alone, before
// the body is read, so a 100 MB body costs nothing but its refusal.

#include <httplib.h>

#include <optional>
#include <string>

namespace kestrel::station {

inline constexpr std::size_t k_largest_body = 1024 * 1024;

// The token's file, trimmed; throws std::runtime_error when it is missing or empty.
std::string read_token_file(const std::string& path);

// Compares in time that depends only on the given text's length, never on
// where the two first differ.
bool same_token(const std::string& given, const std::string& expected);

class RequestGate {
public:
    // No token: changes need none (the station listens on loopback only).
    explicit RequestGate(std::optional<std::string> token) : token_(std::move(token)) {}

    // Handled (with the refusal in `response`) when the request may not go on.
    httplib::Server::HandlerResponse check(const httplib::Request& request, httplib::Response& response) const;
    bool token_required() const { return token_.has_value(); }

private:
    std::optional<std::string> token_;
};

// {"error": text} with `status`.
void send_error(httplib::Response& response, int status, const std::string& text);

}  // namespace kestrel::station
