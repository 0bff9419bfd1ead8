// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::platform {

// The host process's command-line parameters, program name first, read from
// the kernel so that they are the real ones whatever the host did to argv.
std::vector<std::string> command_line_arguments();

// The whole command line as one text: the parameters joined by blanks, those
// holding a blank in double quotes (the way a Windows command line reads).
std::string command_line_text();

// Path of the host executable.
std::string executable_path();

// Folder holding the loaded SDK library (the module that contains this code).
std::string module_directory();

// $TMPDIR, else /tmp.
std::string temporary_directory();

// Identifier of the calling thread as the kernel numbers it.
std::uint32_t current_thread_id();

// Registers functions to run when the library is loaded into and unloaded
// from a process. Constructing one static instance is the attach, its
// destruction the detach.
class ModuleLifetime {
public:
    ModuleLifetime(void (*attach)(), void (*detach)()) : detach_(detach) { attach(); }
    ~ModuleLifetime() { detach_(); }
    ModuleLifetime(const ModuleLifetime&) = delete;
    ModuleLifetime& operator=(const ModuleLifetime&) = delete;

private:
    void (*detach_)();
};

}  // namespace kestrel::platform
