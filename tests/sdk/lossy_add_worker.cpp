// SPDX-License-Identifier: MIT
// One host process of the lossy-link test: adds the same image to one
// programmer again and again (replacing the copy before), compares each
// stored copy with the file, and prints what became of every add:
//
//   lossy_add_worker ADDRESS FILE ADDS
//   -> "stored S failed F wrong W unexplained U inconclusive I"
//
// stored: the add returned a number and the compare confirmed the bytes;
// failed: the add returned 0 and left an SDK error code;
// wrong: the compare found different bytes (a silent corruption);
// unexplained: the add returned 0 without an error code;
// inconclusive: every compare of a stored copy lost the link.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KestrelControlSDK.h"

namespace {

constexpr int k_contact_lost = -9;
constexpr int k_compare_attempts = 5;
constexpr int k_connect_attempts = 20;

struct Tally {
    int stored = 0, failed = 0, wrong = 0, unexplained = 0, inconclusive = 0;
};

class Host {
public:
    explicit Host(const char* address) : address_(address) {}
    ~Host() { disconnectFromAllKestrels(); }

    // A link that failed stays failed until the connection is made again.
    int reconnect() {
        if (handle_ != 0) disconnect_from_kestrelarcion(handle_);
        handle_ = 0;
        for (int attempt = 0; attempt < k_connect_attempts && handle_ == 0; ++attempt)
            handle_ = connectToKestrel(address_);
        return handle_;
    }
    int handle() { return handle_ != 0 ? handle_ : reconnect(); }

private:
    const char* address_;
    int handle_ = 0;
};

// True when a compare confirmed the copy, false when it found other bytes,
// nothing when the link never held for a whole compare.
int verify(Host& host, const char* file, int number) {
    for (int attempt = 0; attempt < k_compare_attempts; ++attempt) {
        const int handle = host.handle();
        if (handle == 0) continue;
        if (compareImageInKestrelWithFile(handle, file, number)) return 1;
        if (getErrorCode(handle, 1) != k_contact_lost) return 0;
        host.reconnect();
    }
    return -1;
}

void add_once(Host& host, const char* file, Tally& tally) {
    const int handle = host.handle();
    const int number = handle != 0 ? addKestrelImage(handle, 1, 1, file) : 0;
    if (number <= 0) {
        const int code = handle != 0 ? getErrorCode(handle, 1) : getErrorCode(0, 1);
        if (code == 0) ++tally.unexplained; else ++tally.failed;
        host.reconnect();
        return;
    }
    switch (verify(host, file, number)) {
        case 1: ++tally.stored; break;
        case 0: ++tally.wrong; break;
        default: ++tally.inconclusive; break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lossy_add_worker ADDRESS FILE ADDS\n");
        return 2;
    }
    const int adds = std::atoi(argv[3]);
    Tally tally;
    {
        Host host(argv[1]);
        for (int n = 0; n < adds; ++n) add_once(host, argv[2], tally);
    }
    std::printf("stored %d failed %d wrong %d unexplained %d inconclusive %d\n", tally.stored, tally.failed,
                tally.wrong, tally.unexplained, tally.inconclusive);
    return 0;
}
