// SPDX-License-Identifier: MIT
// A host process for the trace tests: it opens a trace (by name, or the
// default name with --default), makes a few calls and ends normally, so that
// unloading the library writes the file.
#include <cstring>

#include "KestrelControlSDK.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool default_name = std::strcmp(argv[1], "--default") == 0;
    if (!kestrelSpecialFeatures(0x58006006, 1, default_name ? 1 : 0, 0, 0, default_name ? nullptr : argv[1], nullptr)) {
        return 1;
    }
    getFirmwareVersion(0);
    disconnectFromAllKestrels();
    version();
    return 0;
}
