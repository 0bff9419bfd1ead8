// SPDX-License-Identifier: MIT
#pragma once

// The stand-in probe library of tests/transport: where its two forms are
// built, and its controls (call log, scripted statuses) reached in the copy
// the binding under test loaded.

#include <cstdint>
#include <string>

#include "d2xx.h"
#include "platform/dynamic_library.h"

namespace kestrel::testing {

inline std::string ftdi_standin_dir(const char* form) { return std::string(KESTREL_FTDI_STANDIN_DIR) + "/" + form; }
inline std::string ftdi_standin(const char* form) { return ftdi_standin_dir(form) + "/libDIDADA1.so"; }

// The stand-in's own controls, reached in the copy the binding loaded.
class FtdiStandinControls {
public:
    FtdiStandinControls() : library_(platform::DynamicLibrary::open(ftdi_standin("complete"))) {
        reset_ = reinterpret_cast<void (*)()>(library_.symbol("standin_reset"));
        log_ = reinterpret_cast<const char* (*)()>(library_.symbol("standin_log"));
        fail_ = reinterpret_cast<void (*)(const char*, FT_STATUS)>(library_.symbol("standin_fail"));
        set_queue_ = reinterpret_cast<void (*)(std::uint32_t)>(library_.symbol("standin_set_queue"));
        overclaim_ = reinterpret_cast<void (*)(std::uint32_t)>(library_.symbol("standin_overclaim"));
    }
    bool ready() const { return reset_ && log_ && fail_ && set_queue_ && overclaim_; }
    void reset() const { reset_(); }
    std::string log() const { return log_(); }
    void fail(const char* name, FT_STATUS status) const { fail_(name, status); }
    void set_queue(std::uint32_t bytes) const { set_queue_(bytes); }
    void overclaim(std::uint32_t bytes) const { overclaim_(bytes); }

private:
    platform::DynamicLibrary library_;
    void (*reset_)() = nullptr;
    const char* (*log_)() = nullptr;
    void (*fail_)(const char*, FT_STATUS) = nullptr;
    void (*set_queue_)(std::uint32_t) = nullptr;
    void (*overclaim_)(std::uint32_t) = nullptr;
};

}  // namespace kestrel::testing
