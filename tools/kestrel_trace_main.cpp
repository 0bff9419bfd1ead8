// SPDX-License-Identifier: MIT
// kestrel-trace FILE: prints the plain lines of a scrambled trace file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/trace_log.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: kestrel-trace FILE\n"
                     "Prints the lines of a KestrelControlSDK trace file (for example\n"
                     "KestrelControlSDK_Debug.out) as plain text.\n");
        return argc == 2 ? 0 : 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "kestrel-trace: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    kestrel::support::trace::Scrambler scrambler;
    std::string line;
    for (std::istreambuf_iterator<char> it(file), end; it != end; ++it) {
        const auto plain = static_cast<char>(scrambler.unscramble(static_cast<std::uint8_t>(*it)));
        if (plain == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::cout << line << '\n';
            line.clear();
        } else {
            line.push_back(plain);
        }
    }
    if (!line.empty()) std::cout << line << '\n';
    return std::cout.good() ? 0 : 1;
}
