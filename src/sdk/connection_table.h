// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/session.h"

namespace kestrel::sdk {

inline constexpr int k_max_handle = 100;

// One slot of the connection table. Record 0 is never a connection: it
// carries the global DLL-layer error code that mirrors every handle's last error.
struct Kestrel_Data_Array_type {
    std::unique_ptr<Session> session;  // null while the handle has no connection
    std::uint8_t medium = 0;           // kept after a disconnect: the older connect path reuses it
    std::int32_t dll_error = 0;
    bool open() const { return session != nullptr; }
};

// The records, the current handle and the highest handle in use. Part of the
// library object, used under the API lock; nothing here locks.
struct ConnectionTable {
    explicit ConnectionTable(transport::Transports& transports) : idle_link(transports) {}

    std::array<Kestrel_Data_Array_type, k_max_handle + 1> records;
    std::int32_t current = 0;
    std::int32_t highest = 0;
    link::Link idle_link;  // what features without a handle reach when no connection is current: nothing
};


Kestrel_Data_Array_type& connection_record(int handle);  // 0..100
inline bool is_valid_handle(std::int32_t handle) { return handle >= 1 && handle <= k_max_handle; }
// The session of an open handle; nullptr otherwise.
Session* session_of(std::int32_t handle);
std::int32_t current_handle();
std::int32_t highest_handle_in_use();
void set_highest_handle_in_use(std::int32_t handle);
void clear_connection_table();

// The link the features without a handle act on: the connection resolved
// last, or, when it is gone, a link that reaches nothing.
link::Link& current_link();

// Stores the code into the handle's record and into record 0 (record 0 alone
// for a handle outside 0..100), so every error is also the global one.
void setKestrelDllLayerErrorCode(std::int32_t handle, std::int32_t code);
std::int32_t getKestrelDllLayerErrorCode(std::int32_t handle);
bool has_dll_error(std::int32_t handle);

// Validates the handle (-21 outside 1..100, -3 when not open) and resolves it
// to its session, which becomes the current connection; nullptr on failure.
Session* set_kestrel_handle(std::int32_t handle);

// True (and -9 recorded) when the session's link has stopped answering.
bool wasContactLost(Session& session);

}  // namespace kestrel::sdk
