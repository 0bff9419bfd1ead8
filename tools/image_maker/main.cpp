// SPDX-License-Identifier: MIT
// kestrel-make-image: writes a plain image file for the demo, the benchmarks
// and people trying the library without an image creation tool at hand.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image_maker.h"

namespace {

void usage() {
    std::puts(
        "usage: kestrel-make-image OUTPUT [--description TEXT] [--blocks N] [--block-bytes N] [--seed N]\n"
        "Writes a plain Kestrel image file: a header block and N algorithm blocks of\n"
        "target data (default 4 blocks of 4096 bytes).");
}

}  // namespace

int main(int argc, char** argv) {
    // With no output path, usage is printed and the exit status is 2; "--help" as the path exits
    // with 0.
    if (argc < 2 || std::string_view(argv[1]) == "--help") {
        usage();
        return argc < 2 ? 2 : 0;
    }
    kestrel::image_maker::ImageSpec spec;
    std::size_t blocks = 4, block_bytes = 4096;
    std::uint32_t seed = 1;
    // Options are read as pairs starting at argv[2]; an option given last without a value is
    // ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--description") spec.description = value;
        else if (option == "--blocks") blocks = std::strtoul(value, nullptr, 10);
        else if (option == "--block-bytes") block_bytes = std::strtoul(value, nullptr, 10);
        else if (option == "--seed") seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else {
            usage();
            return 2;
        }
    }
    // Each block's pattern is seeded with seed + b, so no two blocks repeat the same bytes.
    for (std::size_t b = 0; b < blocks; ++b)
        spec.blocks.push_back(kestrel::image_maker::pattern(block_bytes, seed + static_cast<std::uint32_t>(b)));
    if (!kestrel::image_maker::write_image_file(argv[1], spec)) {
        std::fprintf(stderr, "kestrel-make-image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
