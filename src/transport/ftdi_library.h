// SPDX-License-Identifier: MIT
#pragma once

// The probe library of the FTDI-class Wayfinder probes, found by name and
// bound function by function. Only a library that has every name is used;
// until one is, every call answers the guard status, so no probe opens and
// reads and writes move nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx.h"
#include "platform/dynamic_library.h"
#include "support/message_sink.h"

namespace kestrel::transport::ftdi {

// What every call answers while no complete library is bound.
inline constexpr FT_STATUS k_library_missing = 7;
inline constexpr std::size_t k_max_devices = 19;
// The open call takes at most this many characters of a serial text.
inline constexpr std::size_t k_serial_text_limit = 49;

struct TimeOuts {
    std::uint32_t read_ms = 3000;
    std::uint32_t write_ms = 3000;
};

struct ProbeEntry {
    std::string serial_text;
    std::string description;
};

// Where the library is looked for, in order: the SDK's folder, then the system search path.
std::vector<std::string> library_candidates(const std::string& own_folder);

class FtdiLibrary {
public:
    FtdiLibrary() = default;
    FtdiLibrary(const FtdiLibrary&) = delete;
    FtdiLibrary& operator=(const FtdiLibrary&) = delete;
    ~FtdiLibrary() { unload(); }

    // Tries the candidates in order; true when one loaded with every name bound.
    bool load(const std::vector<std::string>& candidates);
    // Closes the open probe, then releases the library.
    void unload() noexcept;
    bool loaded() const noexcept { return loaded_; }
    // Where failed calls and missing names are reported (null: nobody listens).
    void set_message_sink(const support::MessageSink* sink) noexcept { messages_ = sink; }
    const std::string& path() const noexcept { return module_.path(); }

    // Enumeration finds nothing by design; tests fill the list.
    int device_count() const noexcept { return static_cast<int>(devices_.size()); }
    // Entry 1..count; nullptr outside.
    const ProbeEntry* device(int number) const;
    void set_devices_for_testing(std::vector<ProbeEntry> devices);

    bool open_device(int number, TimeOuts time_outs = {});
    void close();
    bool is_open() const noexcept { return open_; }
    void purge();
    // Bytes waiting; 0 when the query fails.
    std::uint32_t queue_count();
    std::size_t read(std::span<std::uint8_t> into);
    std::size_t write(std::span<const std::uint8_t> bytes);
    FT_STATUS last_status() const noexcept { return last_status_; }

private:
    enum Entry : std::size_t;
    template <typename Function, typename... Args>
    FT_STATUS call(Entry entry, Args... args);
    bool bind();
    void release_bindings() noexcept;

    platform::DynamicLibrary module_;
    bool loaded_ = false;
    const support::MessageSink* messages_ = nullptr;
    std::array<void*, 24> entries_{};
    std::vector<ProbeEntry> devices_;
    FT_HANDLE handle_ = nullptr;
    bool open_ = false;
    FT_STATUS last_status_ = 0;
    std::uint32_t queue_count_ = 0;
};

// The library's binding is a member of its transports (transport/transports.h):
// bound at library load from the SDK's folder, released at unload.

}  // namespace kestrel::transport::ftdi
