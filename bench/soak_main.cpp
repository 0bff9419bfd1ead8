// SPDX-License-Identifier: MIT
// The soak workload for as long as asked (see bench/soak.sh):
//
//   soak-bench MINUTES [WORKERS]
//
// Exits 1 when a call reported success with wrong data, a programmer ran a
// command twice, a call overran its time budget, or a host process failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "soak/soak_driver.h"

namespace {

// soak-worker is built next to this program.
std::string worker_path() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "soak-worker";
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "soak-worker";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::atof(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: soak-bench MINUTES [WORKERS]\n");
        return 2;
    }
    kestrel::soak::SoakSettings settings;
    settings.worker_path = worker_path();
    settings.seconds = static_cast<std::uint64_t>(std::atof(argv[1]) * 60);
    if (argc == 3) settings.workers = std::max(1, std::atoi(argv[2]));
    settings.seed = static_cast<std::uint32_t>(::getpid());
    std::printf("soak: %d host processes for %llu s, %d %% of datagrams lost each way, seed %u\n", settings.workers,
                static_cast<unsigned long long>(settings.seconds), settings.loss_percent, settings.seed);
    std::fflush(stdout);
    const kestrel::soak::SoakResult result = kestrel::soak::run_soak(settings);
    std::fputs(kestrel::soak::report(result).c_str(), stdout);
    const auto& t = result.total;
    return t.wrong == 0 && t.run_again == 0 && t.overruns == 0 && result.workers_failed == 0 && t.calls > 0 ? 0 : 1;
}
