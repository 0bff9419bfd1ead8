// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrel::platform {

// Maps the Windows file name of a companion library ("KXUSBMGR2.DLL") to the
// Linux one ("libKXUSBMGR2.so"): lib + the name without its extension + .so.
std::string linux_library_name(std::string_view windows_name);

// A library loaded by file name at run time and released when the object dies.
class DynamicLibrary {
public:
    // Same search order as on Windows: `own_folder` first (the SDK's folder,
    // or the host's override), then the system search path. Not loaded when
    // neither has it; check loaded().
    static DynamicLibrary load(std::string_view windows_name, const std::string& own_folder);
    // One attempt at exactly `path` (a bare file name goes through the
    // system search path). Not loaded when it fails; check loaded().
    static DynamicLibrary open(const std::string& path);

    DynamicLibrary() = default;
    bool loaded() const { return handle_ != nullptr; }
    // Address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Closer> handle_;
    std::string path_;
};

}  // namespace kestrel::platform
