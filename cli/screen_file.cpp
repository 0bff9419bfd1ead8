// SPDX-License-Identifier: MIT
#include "screen_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "KestrelControlSDK.h"
#include "output.h"

namespace kestrelctl {

// The snapshot comes from the connection used last; a failed call, a null pointer or a size of
// zero or less all give nullopt.
std::optional<std::string> read_screen_bitmap() {
    const char* bitmap = nullptr;
    std::int32_t size = 0;
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_DISPLAY_SNAPSHOT, 0, 0, 0, 0, &bitmap, &size) || bitmap == nullptr ||
        size <= 0)
        return std::nullopt;
    // Copies exactly size bytes, so zero bytes inside the bitmap are kept.
    return std::string(bitmap, static_cast<std::size_t>(size));
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
    // The process id keeps two writers of the same file (two workers) apart.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed write or flush removes the temporary file, leaving path untouched.
        if (!file.flush()) {
            std::remove(temporary.c_str());
            throw CliError(k_exit_device, "cannot write " + path);
        }
    }
    // On POSIX the rename replaces an existing path in one step; if it fails the temporary is
    // removed and path keeps its old contents.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw CliError(k_exit_device, "cannot write " + path);
    }
}

}  // namespace kestrelctl
