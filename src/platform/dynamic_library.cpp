// SPDX-License-Identifier: MIT
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace kestrel::platform {

// Keeps only what follows the last slash or backslash and drops the last extension:
// "C:\\sdk\\KXUSBMGR2.DLL" gives "KXUSBMGR2", so the result is "libKXUSBMGR2.so". A name without a
// dot keeps its whole base.
std::string linux_library_name(std::string_view windows_name) {
    std::string_view base = windows_name.substr(windows_name.find_last_of("/\\") + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) base = base.substr(0, dot);
    return "lib" + std::string(base) + ".so";
}

void DynamicLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

DynamicLibrary DynamicLibrary::load(std::string_view windows_name, const std::string& own_folder) {
    const std::string file = linux_library_name(windows_name);
    // With no folder the first candidate is empty and is skipped, so the bare file name becomes
    // the only attempt.
    for (const std::string& candidate : {own_folder.empty() ? std::string() : own_folder + "/" + file, file}) {
        if (candidate.empty()) continue;
        DynamicLibrary library = open(candidate);
        if (library.loaded()) return library;
    }
    return {};
}

DynamicLibrary DynamicLibrary::open(const std::string& path) {
    DynamicLibrary library;
    // RTLD_NOW resolves every symbol now, so a library missing a dependency fails here rather than
    // at a later call.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        library.handle_.reset(handle);
        library.path_ = path;
    }
    return library;
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? dlsym(handle_.get(), name) : nullptr; }

}  // namespace kestrel::platform
