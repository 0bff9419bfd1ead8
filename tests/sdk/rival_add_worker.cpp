// SPDX-License-Identifier: MIT
// One of two host processes that add images to the same programmer at once:
//
//   rival_add_worker ADDRESS PREFIX ROUNDS
//   -> one line "stored R N" for each round R whose add returned image N,
//      then "failed F unexplained U codes C,C,..."
//
// Round R adds PREFIX<R>.img. failed: the add returned 0 with an error code
// (listed under codes); unexplained: it returned 0 without one. The copies
// are compared once both processes are done: a compare selects the image
// it reads, and the selection is the programmer's, not a host's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KestrelControlSDK.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rival_add_worker ADDRESS PREFIX ROUNDS\n");
        return 2;
    }
    const int handle = connectToKestrel(argv[1]);
    if (handle == 0) return 1;
    int failed = 0, unexplained = 0;
    std::string codes;
    for (int round = 1; round <= std::atoi(argv[3]); ++round) {
        const std::string file = std::string(argv[2]) + std::to_string(round) + ".img";
        const int number = addKestrelImage(handle, 1, 0, file.c_str());
        if (number > 0) {
            std::printf("stored %d %d\n", round, number);
            continue;
        }
        const int code = getErrorCode(handle, 1);
        if (code == 0) ++unexplained;
        else ++failed, codes += (codes.empty() ? "" : ",") + std::to_string(code);
    }
    disconnectFromAllKestrels();
    std::printf("failed %d unexplained %d codes %s\n", failed, unexplained, codes.empty() ? "-" : codes.c_str());
    return 0;
}
