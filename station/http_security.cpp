// SPDX-License-Identifier: MIT
#include "http_security.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kestrel::station {

namespace {

// Only these methods need the token; GET and any other method pass without it.
bool changes_something(const std::string& method) { return method == "POST" || method == "DELETE" || method == "PUT"; }

// A refusal ends the connection: the body that was not read must not be
// taken for the next request.
httplib::Server::HandlerResponse refuse(httplib::Response& response, int status, const std::string& text) {
    send_error(response, status, text);
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

// Leading and trailing spaces, tabs and line ends are dropped, so "  abc\n" gives "abc". A file
// holding only whitespace is refused as empty.
std::string read_token_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the token file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    std::string token = text.str();
    const std::size_t first = token.find_first_not_of(" \t\r\n");
    const std::size_t last = token.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    if (token.empty()) throw std::runtime_error("the token file " + path + " is empty");
    return token;
}

bool same_token(const std::string& given, const std::string& expected) {
    // A length mismatch makes the result nonzero from the start, yet the loop still runs over all
    // of `given`. It indexes `expected` modulo its size so it never reads past the end. Each
    // byte's XOR is ORed in, so one differing byte gives false.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return difference == 0;
}

httplib::Server::HandlerResponse RequestGate::check(const httplib::Request& request, httplib::Response& response) const {
    if (changes_something(request.method) && token_) {
        const std::string header = request.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        // The scheme must be exactly "Bearer " with one space, matched case-sensitively.
        if (header.compare(0, scheme.size(), scheme) != 0 || !same_token(header.substr(scheme.size()), *token_)) {
            response.set_header("WWW-Authenticate", "Bearer");
            return refuse(response, 401, "this request needs the station's token (Authorization: Bearer TOKEN)");
        }
    }
    // Any Transfer-Encoding is refused, because its length cannot be known from the headers.
    if (request.has_header("Transfer-Encoding"))
        return refuse(response, 411, "a request body needs a Content-Length");
    if (request.has_header("Content-Length")) {
        const std::string length = request.get_header_value("Content-Length");
        // A value of more than 12 digits is refused before parsing, so stoull cannot overflow. The
        // "0" prefix makes an empty value read as 0.
        if (length.size() > 12 || std::stoull("0" + length) > k_largest_body)
            return refuse(response, 413, "request bodies are at most " + std::to_string(k_largest_body) + " bytes");
    }
    // Unhandled lets the server go on to routing.
    return httplib::Server::HandlerResponse::Unhandled;
}

void send_error(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(nlohmann::json{{"error", text}}.dump(), "application/json");
}

}  // namespace kestrel::station
