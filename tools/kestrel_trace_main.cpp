// SPDX-License-Identifier: MIT
// kestrel-trace FILE: prints the plain lines of a scrambled trace file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

#include "support/trace_decoder.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Help asked for as the single argument goes to stdout; a wrong argument count goes to
        // stderr.
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: kestrel-trace FILE\n"
                     "Prints the lines of a KestrelControlSDK trace file (for example\n"
                     "KestrelControlSDK_Debug.out) as plain text.\n");
        // Explicit help exits with 0, a wrong argument count with 2.
        return argc == 2 ? 0 : 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "kestrel-trace: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (!kestrel::support::trace::looks_like_trace(file)) {
        std::fprintf(stderr, "kestrel-trace: %s is not a trace file of the library\n", argv[1]);
        return 1;
    }
    const auto print = [](std::string_view line) { std::cout << line << '\n'; };
    if (!kestrel::support::trace::decode_stream(file, print)) {
        std::fprintf(stderr, "kestrel-trace: cannot read %s\n", argv[1]);
        return 1;
    }
    // A failed write to stdout, for example to a closed pipe, still gives exit status 1 even
    // though decoding succeeded.
    return std::cout.good() ? 0 : 1;
}
