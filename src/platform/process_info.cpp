// SPDX-License-Identifier: MIT
#include "platform/process_info.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kestrel::platform {

std::vector<std::string> command_line_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    // The file holds the arguments one after another, each ended by a NUL byte.
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        // An empty argument between two NULs stays as an empty string; a last piece without its
        // NUL is kept too.
        arguments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return arguments;
}

std::string command_line_text() {
    std::string text;
    for (const std::string& argument : command_line_arguments()) {
        if (!text.empty()) text.push_back(' ');
        // Only a blank triggers quotes, and quotes inside an argument are not escaped: {"run", "my
        // file"} gives run "my file".
        if (argument.find(' ') != std::string::npos) {
            text.append("\"").append(argument).append("\"");
        } else {
            text.append(argument);
        }
    }
    return text;
}

std::string executable_path() {
    char path[4096];
    // readlink does not add a NUL and cuts a longer path short; a failure gives an empty text.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string module_directory() {
    Dl_info info{};
    // The address of this function picks the shared object that holds this code, not the host
    // executable.
    if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    std::size_t slash = path.rfind('/');
    // A bare file name with no slash means the current folder.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// The kernel's thread id from gettid, not a pthread_t.
std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

}  // namespace kestrel::platform
