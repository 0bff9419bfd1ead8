// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "sdk/connection_table.h"
#include "sdk/session.h"

namespace kestrel::sdk {

// Resolves `handle` to its session (which becomes the current connection)
// and returns what `work(session)` returns. A handle that names no open
// connection gets `unresolved` instead, or what it returns when it is a
// function: set_kestrel_handle has then already recorded and traced why, so a
// fallback that reads the recorded code runs after that, never before.
template <typename Unresolved, typename Work>
auto with_session(std::int32_t handle, Unresolved&& unresolved, Work&& work) {
    using Result = std::invoke_result_t<Work, Session&>;
    Session* session = set_kestrel_handle(handle);
    if (session) return static_cast<Result>(std::forward<Work>(work)(*session));
    if constexpr (std::is_invocable_v<Unresolved>) {
        return static_cast<Result>(std::forward<Unresolved>(unresolved)());
    } else {
        return static_cast<Result>(std::forward<Unresolved>(unresolved));
    }
}

}  // namespace kestrel::sdk
