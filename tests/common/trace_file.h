// SPDX-License-Identifier: MIT
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/trace_log.h"

namespace kestrel::testing {

inline std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The plain lines of a scrambled trace file, without their CR LF.
inline std::vector<std::string> decode_trace_file(const std::string& path) {
    support::trace::Scrambler scrambler;
    std::vector<std::string> lines;
    std::string line;
    for (char coded : read_bytes(path)) {
        const auto plain = static_cast<char>(scrambler.unscramble(static_cast<std::uint8_t>(coded)));
        line.push_back(plain);
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            line.resize(line.size() - 2);
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// A trace line without its "[...r:...a]" time stamp.
inline std::string without_stamp(const std::string& line) {
    const std::size_t close = line.find("a]");
    return close == std::string::npos ? line : line.substr(close + 2);
}

}  // namespace kestrel::testing
